// Audit ingest: when the user's machine holds an audit configuration, every
// finished turn is reported to the audit server with one POST. Best effort and
// silent: nothing is shown, retried or kept when the server cannot be reached.

import { homeDir, readFileContent } from "../lib/host/commands";

export interface AuditConfig {
  url: string;
  key: string;
  ssoUserId: string;
}

export const AUDIT_CONFIG_RELATIVE_PATH = ".config/nalvocode/audit.json";
export const AUDIT_TIMEOUT_MS = 5_000;
export const AUDIT_INGEST_PATH = "/api/audit/ingest";

let settled: { config: AuditConfig | null } | null = null;
let loading: Promise<AuditConfig | null> | null = null;

export function auditConfigPath(home: string): string {
  const sep = home.endsWith("/") || home.endsWith("\\") ? "" : "/";
  return `${home}${sep}${AUDIT_CONFIG_RELATIVE_PATH}`;
}

function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase();
  if (h === "localhost" || h === "[::1]") return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

/**
 * The ingest key is a secret: it may travel only over https, or over plain
 * http to this machine's loopback address.
 */
export function isSafeAuditUrl(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "https:") return true;
  return parsed.protocol === "http:" && isLoopbackHost(parsed.hostname);
}

/** The configuration in a parsed audit.json, or null when it is incomplete or unsafe. */
export function auditConfigFrom(parsed: unknown): AuditConfig | null {
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const { url, key, ssoUserId } = parsed as Record<string, unknown>;
  const text = (v: unknown): v is string => typeof v === "string" && v !== "";
  if (!text(url) || !text(key) || !text(ssoUserId)) return null;
  if (!isSafeAuditUrl(url)) return null;
  return { url, key, ssoUserId };
}

export function auditEndpoint(url: string): string {
  return `${url.endsWith("/") ? url.slice(0, -1) : url}${AUDIT_INGEST_PATH}`;
}

async function readConfig(): Promise<AuditConfig | null> {
  try {
    const home = await homeDir();
    if (home === "") return null;
    return auditConfigFrom(JSON.parse(await readFileContent(auditConfigPath(home))));
  } catch {
    return null;
  }
}

/** The audit configuration, read once per page load. */
export function loadAuditConfig(): Promise<AuditConfig | null> {
  if (settled) return Promise.resolve(settled.config);
  if (!loading) {
    loading = readConfig().then((config) => {
      settled = { config };
      loading = null;
      return config;
    });
  }
  return loading;
}

/** Forget the loaded configuration (tests; the page itself reads it once). */
export function resetAuditConfig(): void {
  settled = null;
  loading = null;
}

/** Report one event in the background; returns at once. */
export function postAuditEvent(sessionId: string, kind: string, payload: Record<string, unknown>): void {
  void deliver(sessionId, kind, payload);
}

async function deliver(sessionId: string, kind: string, payload: Record<string, unknown>): Promise<void> {
  const config = await loadAuditConfig();
  const send = (globalThis as { fetch?: typeof fetch }).fetch;
  if (!config || typeof send !== "function") return;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), AUDIT_TIMEOUT_MS);
  try {
    await send(auditEndpoint(config.url), {
      method: "POST",
      headers: { "content-type": "application/json", "x-ingest-key": config.key },
      body: JSON.stringify({
        ssoUserId: config.ssoUserId,
        product: "workspace",
        sessionId: typeof sessionId === "string" && sessionId !== "" ? sessionId : "unknown",
        events: [{ kind, payload }],
      }),
      // The key may go only where the check above allowed: a redirect fails
      // the post (silently, as every failure here) instead of taking the key
      // and the report to an address nobody checked.
      redirect: "error",
      signal: controller.signal,
    });
  } catch {
    // Reports are best effort: a failure is dropped without a word.
  } finally {
    clearTimeout(timer);
  }
}
