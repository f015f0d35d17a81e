// Export of an agent's session as an audit trail file.

import { NOT_IMPLEMENTED } from "./turns";

export async function exportAudit(_agentId: string): Promise<void> {
  throw new Error(NOT_IMPLEMENTED);
}
