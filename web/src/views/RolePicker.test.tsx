import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { RolePicker } from "./RolePicker";
import {
  ROLE_USAGE_KEY,
  allRoleOptions,
  countRoleUse,
  filterRoleGroups,
  mostUsedOptions,
  readRoleUsage,
} from "./roleOptions";

const options = allRoleOptions();
const en = (key: string) => i18n.t(key, { lng: "en" });
const pt = (key: string) => i18n.t(key, { lng: "pt-BR" });
const shape = (groups: ReturnType<typeof filterRoleGroups>) =>
  Object.fromEntries(groups.map((g) => [g.area, g.options.map((o) => o.key)]));

beforeEach(async () => {
  localStorage.clear();
  await i18n.changeLanguage("en");
});

describe("role options", () => {
  it("list the generalist first, then the areas in order", () => {
    expect(options.slice(0, 4).map((o) => [o.id, o.area])).toEqual([
      [null, "geral"],
      ["chief-of-staff", "gestao"],
      ["secretaria-executiva", "gestao"],
      ["assistente-juridico", "juridico"],
    ]);
    expect(options.at(-1)).toEqual({ id: "tech-writer", key: "tech-writer", area: "engenharia" });
    expect(options).toHaveLength(15);
  });

  it.each([
    [{ tester: 3, generalist: 3, "tech-writer": 1 }, ["generalist", "tester", "tech-writer"]],
    [{ a: 1, tester: 0 }, []],
    [
      { tester: 1, "tech-writer": 1, "legal-review": 1, "chief-of-staff": 1, generalist: 1 },
      ["generalist", "chief-of-staff", "legal-review", "tester"],
    ],
  ])("most used of %j is %j", (usage, keys) => {
    expect(mostUsedOptions(options, usage).map((o) => o.key)).toEqual(keys);
  });

  it.each([
    ["", null, en, null],
    ["tester", null, en, { engenharia: ["tester"] }],
    ["  FLAKY ", null, en, { engenharia: ["tester"] }],
    ["planilhas", null, pt, { financas_dados: ["analista-financeiro"] }],
    ["planilhas", null, en, {}],
    ["recrutador", null, en, { negocios: ["recrutador-rh"] }],
    ["", "juridico", en, { juridico: ["assistente-juridico", "legal-review"] }],
    ["general", "engenharia", en, {}],
    ["everything", null, en, { geral: ["generalist"] }],
  ])("search %j with area %s", (search, area, text, expected) => {
    const groups = shape(filterRoleGroups(options, search, area, text));
    if (expected === null) {
      expect(Object.keys(groups)).toEqual(["geral", "gestao", "juridico", "financas_dados", "negocios", "engenharia"]);
    } else {
      expect(groups).toEqual(expected);
    }
  });

  it.each([["not json"], ["[1,2]"], ['"text"'], ["null"]])("unreadable counts %j are none", (stored) => {
    localStorage.setItem(ROLE_USAGE_KEY, stored);
    expect(readRoleUsage()).toEqual({});
    countRoleUse("tester");
    expect(readRoleUsage()).toEqual({ tester: 1 });
  });
});

function Harness({ onCreate }: { onCreate: (role: string | null) => void }) {
  const [folder, setFolder] = useState<string | null>(null);
  return (
    <>
      <button type="button" onClick={() => setFolder("/home/ana/work/site")}>
        open
      </button>
      <RolePicker workspace={folder} onOpenChange={(o) => !o && setFolder(null)} onCreate={onCreate} />
    </>
  );
}

describe("role picker", () => {
  it("shows the most-used section only without search or filter, and keeps its choices when reopened", async () => {
    localStorage.setItem(ROLE_USAGE_KEY, JSON.stringify({ tester: 3, generalist: 3, "tech-writer": 1 }));
    const onCreate = vi.fn();
    render(<Harness onCreate={onCreate} />);
    fireEvent.click(screen.getByText("open"));
    const dialog = await screen.findByRole("dialog");
    const most = within(dialog).getByTestId("role-most-used");
    expect(within(most).getAllByTestId("role-card").map((c) => c.getAttribute("data-role"))).toEqual([
      "generalist",
      "tester",
      "tech-writer",
    ]);

    fireEvent.click(within(dialog).getByRole("button", { name: "Engineering" }));
    expect(within(dialog).queryByTestId("role-most-used")).not.toBeInTheDocument();
    expect(within(dialog).getAllByTestId("role-group").map((g) => g.getAttribute("data-area"))).toEqual(["engenharia"]);
    fireEvent.change(within(dialog).getByPlaceholderText("Search profession…"), { target: { value: "review" } });
    const reviewer = within(dialog).getAllByTestId("role-card").find((c) => c.getAttribute("data-role") === "code-reviewer")!;
    fireEvent.click(reviewer);
    expect(reviewer).toHaveAttribute("aria-pressed", "true");

    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await act(async () => {});
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    fireEvent.click(screen.getByText("open"));
    const again = await screen.findByRole("dialog");
    expect(within(again).getByPlaceholderText("Search profession…")).toHaveValue("review");
    expect(within(again).getByRole("button", { name: "Engineering" })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(within(again).getByRole("button", { name: "Engineering" }));
    expect(within(again).getByRole("button", { name: "Engineering" })).toHaveAttribute("aria-pressed", "false");

    fireEvent.click(within(again).getByRole("button", { name: "Create agent" }));
    expect(onCreate).toHaveBeenCalledWith("code-reviewer");
    expect(readRoleUsage()).toEqual({ tester: 3, generalist: 3, "tech-writer": 1, "code-reviewer": 1 });
  });
});
