// The role picker's options: the generalist and every role by area, how often
// each was chosen, and the search and area filter over them.

import { ROLE_AREAS } from "@/store";

export const ROLE_USAGE_KEY = "nalvo_role_usage";
export const GENERALIST_KEY = "generalist";
export const MOST_USED_LIMIT = 4;

export interface RoleOption {
  /** The role id given to the store; null for the generalist. */
  id: string | null;
  /** The key of its texts in the `roles` and `roles_desc` namespaces. */
  key: string;
  area: string;
}

export interface RoleGroup {
  area: string;
  options: RoleOption[];
}

export type RoleUsage = Record<string, number>;

export function allRoleOptions(): RoleOption[] {
  const list: RoleOption[] = [{ id: null, key: GENERALIST_KEY, area: "geral" }];
  for (const { area, roles } of ROLE_AREAS) {
    for (const role of roles) list.push({ id: role, key: role, area });
  }
  return list;
}

/** The areas that have a chip of their own, in display order. */
export function roleAreas(): string[] {
  return ROLE_AREAS.map((a) => a.area);
}

type StorageLike = Pick<Storage, "getItem" | "setItem">;

function storage(): StorageLike | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Counts per role key; anything unreadable counts as none. */
export function readRoleUsage(store: StorageLike | null = storage()): RoleUsage {
  try {
    const text = store?.getItem(ROLE_USAGE_KEY);
    if (!text) return {};
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const usage: RoleUsage = {};
    for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof v === "number" && Number.isFinite(v)) usage[k] = v;
    }
    return usage;
  } catch {
    return {};
  }
}

/** Adds one use of a role (null = the generalist) and writes the counts back. */
export function countRoleUse(roleId: string | null, store: StorageLike | null = storage()): void {
  const key = roleId ?? GENERALIST_KEY;
  const usage = readRoleUsage(store);
  usage[key] = (usage[key] ?? 0) + 1;
  try {
    store?.setItem(ROLE_USAGE_KEY, JSON.stringify(usage));
  } catch {
    // A full or disabled storage only loses the count.
  }
}

/** The options used at least once, most used first (ties keep option order), at most four. */
export function mostUsedOptions(options: readonly RoleOption[], usage: RoleUsage): RoleOption[] {
  return options
    .map((option, index) => ({ option, index, count: usage[option.key] ?? 0 }))
    .filter((e) => e.count > 0)
    .sort((a, b) => b.count - a.count || a.index - b.index)
    .slice(0, MOST_USED_LIMIT)
    .map((e) => e.option);
}

/**
 * The options grouped by area after the search and the area filter. `text`
 * resolves a dictionary key in the current language.
 */
export function filterRoleGroups(
  options: readonly RoleOption[],
  search: string,
  areaFilter: string | null,
  text: (key: string) => string,
): RoleGroup[] {
  const query = search.trim().toLowerCase();
  const matches = (o: RoleOption) =>
    query === "" ||
    text(`roles.${o.key}`).toLowerCase().includes(query) ||
    text(`roles_desc.${o.key}`).toLowerCase().includes(query) ||
    o.key.includes(query);
  const order = ["geral", ...roleAreas()];
  return order
    .filter((area) => areaFilter === null || area === areaFilter)
    .map((area) => ({ area, options: options.filter((o) => o.area === area && matches(o)) }))
    .filter((g) => g.options.length > 0);
}
