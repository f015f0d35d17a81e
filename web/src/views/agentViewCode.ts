import { loadOnce } from "@/lib/loadOnce";

/**
 * The agent view (chat, Markdown, composer) is a chunk of its own, so that a
 * first screen without an open agent does not wait for it. It loads when it is
 * first shown, or sooner: when the user starts making an agent.
 */
export const loadAgentView = loadOnce(() => import("./chat/AgentView"));
