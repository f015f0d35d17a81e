// Ids and creation times of the records made by the page.

export { newUuid as newId } from "../lib/uuid";

/** Creation times: ISO 8601 in UTC with milliseconds. */
export function nowIso(): string {
  return new Date().toISOString();
}
