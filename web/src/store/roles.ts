// Agent roles (specialisations) and the organisation policy file.

import { homeDir, readFileContent } from "../lib/host/commands";
import type { OrgPolicy } from "./types";

/** Role ids in menu order (used when the agent offers no roles of its own). */
export const ROLE_IDS: readonly string[] = [
  "backend-architect",
  "code-reviewer",
  "tester",
  "devops-automator",
  "tech-writer",
  "legal-review",
  "chief-of-staff",
  "secretaria-executiva",
  "assistente-juridico",
  "analista-financeiro",
  "analista-dados",
  "marketing-conteudo",
  "atendimento-cliente",
  "recrutador-rh",
];

export type RoleArea = "gestao" | "juridico" | "financas_dados" | "negocios" | "engenharia";

/** Areas in display order, each with its roles in display order. */
export const ROLE_AREAS: readonly { area: RoleArea; roles: readonly string[] }[] = [
  { area: "gestao", roles: ["chief-of-staff", "secretaria-executiva"] },
  { area: "juridico", roles: ["assistente-juridico", "legal-review"] },
  { area: "financas_dados", roles: ["analista-financeiro", "analista-dados"] },
  { area: "negocios", roles: ["marketing-conteudo", "atendimento-cliente", "recrutador-rh"] },
  {
    area: "engenharia",
    roles: ["backend-architect", "code-reviewer", "tester", "devops-automator", "tech-writer"],
  },
];

export const GENERALIST = { id: null, key: "generalist", area: "geral" } as const;

export const REVIEWER_ROLES: readonly string[] = ["code-reviewer", "legal-review"];

export function roleArea(roleId: string): RoleArea | undefined {
  return ROLE_AREAS.find((a) => a.roles.includes(roleId))?.area;
}

/** Dictionary key of a role's label: `roles.<id>`, the generalist for null. */
export function roleLabelKey(roleId: string | null | undefined): string {
  return `roles.${roleId ? roleId : "generalist"}`;
}

/** The mode an agent should be in for a role: the role id, or "build" for the generalist. */
export function roleMode(roleId: string | null | undefined): string {
  return roleId ? roleId : "build";
}

export const POLICY_RELATIVE_PATH = ".config/nalvocode/policy.json";

export function policyPath(home: string): string {
  const sep = home.endsWith("/") || home.endsWith("\\") ? "" : "/";
  return `${home}${sep}${POLICY_RELATIVE_PATH}`;
}

/** A policy file may wrap its content in `policy`, or be the policy itself. */
export function unwrapPolicy(parsed: unknown): OrgPolicy | null {
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const obj = parsed as Record<string, unknown>;
  const inner = obj.policy;
  if (inner !== undefined && inner !== null) {
    return typeof inner === "object" && !Array.isArray(inner) ? (inner as OrgPolicy) : null;
  }
  return obj as OrgPolicy;
}

/**
 * Read the organisation policy. Every failure (no home folder, no file,
 * bad JSON) means "no policy" without a word: the file is optional.
 */
export async function readOrgPolicy(): Promise<OrgPolicy | null> {
  try {
    const home = await homeDir();
    if (home === "") return null;
    return unwrapPolicy(JSON.parse(await readFileContent(policyPath(home))));
  } catch {
    return null;
  }
}

/** The effective cost limit: the policy may only tighten the local one. */
export function effectiveCostLimit(localLimit: number, policy: OrgPolicy | null): number {
  const p = policy?.budget?.costLimitPerSession;
  if (typeof p === "number" && Number.isFinite(p) && p > 0) return Math.min(localLimit, p);
  return localLimit;
}

export const DEFAULT_BUS_PAIR_LIMIT = 8;

export function busPairLimit(policy: OrgPolicy | null): number {
  const v = policy?.collaboration?.busPairLimitPer5Min;
  return typeof v === "number" && Number.isFinite(v) ? v : DEFAULT_BUS_PAIR_LIMIT;
}

export function makerCheckerRequired(policy: OrgPolicy | null): boolean {
  return policy?.collaboration?.makerChecker === true;
}
