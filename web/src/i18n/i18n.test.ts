import { afterEach, describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { createElement } from "react";
import { useTranslation } from "react-i18next";
import { detectLocale, dictionaries, i18n, startingLocale, translate } from "./setup";

type Dict = Record<string, Record<string, string>>;

function keys(d: Dict): string[] {
  return Object.entries(d).flatMap(([group, texts]) => Object.keys(texts).map((k) => `${group}.${k}`));
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
}

afterEach(async () => {
  vi.restoreAllMocks();
  localStorage.clear();
  await i18n.changeLanguage("en");
});

describe("dictionaries", () => {
  const en = dictionaries.en as unknown as Dict;
  const pt = dictionaries["pt-BR"] as unknown as Dict;

  it("hold the same 261 keys, group by group, none empty", () => {
    expect(keys(en)).toHaveLength(261);
    expect(keys(pt)).toEqual(keys(en));
    for (const k of keys(en)) {
      const [g, key] = [k.slice(0, k.indexOf(".")), k.slice(k.indexOf(".") + 1)];
      expect(en[g][key], k).not.toBe("");
      expect(pt[g][key], k).not.toBe("");
    }
    expect(Object.fromEntries(Object.entries(en).map(([g, t]) => [g, Object.keys(t).length]))).toEqual({
      app: 1, auth: 11, sidebar: 7, agent: 96, bus: 24, graph: 2, activity: 2, editor: 8, welcome: 12, roles: 23,
      roles_desc: 15, common: 3, tools: 33, areas: 7, rooms: 4, saves: 6, upload: 7,
    });
  });

  it("use the same placeholders in both languages", () => {
    for (const k of keys(en)) {
      const [g, key] = [k.slice(0, k.indexOf(".")), k.slice(k.indexOf(".") + 1)];
      expect(placeholders(pt[g][key]), k).toEqual(placeholders(en[g][key]));
    }
    expect(placeholders(en.agent.cost_warning)).toEqual(["amount", "currency", "limit"]);
    expect(placeholders(en.agent.folder_access_desc)).toEqual(["folder", "name"]);
  });

  it("keep the texts that are the same in both languages, and line breaks as newlines", () => {
    for (const k of ["title"]) expect(pt.welcome[k]).toBe(en.welcome[k]);
    for (const r of ["code-reviewer", "tester", "devops-automator", "tech-writer", "legal-review", "chief-of-staff", "developer", "devops", "docs"]) {
      expect(pt.roles[r], r).toBe(en.roles[r]);
    }
    expect(en.agent.folder_access_desc.split("\n")).toEqual([
      "{{name}} will be able to read and modify files in:", "{{folder}}", "",
      "Permission requests for files inside it will be approved automatically.",
    ]);
  });
});

describe("choosing the language", () => {
  it.each([
    { languages: ["pt-BR", "en"], language: "en", locale: "pt-BR" },
    { languages: ["PT-pt"], language: "en", locale: "pt-BR" },
    { languages: ["pt"], language: "en", locale: "pt-BR" },
    { languages: ["en-GB", "pt-BR"], language: "pt-BR", locale: "en" },
    { languages: ["es-ES"], language: "es", locale: "en" },
    { languages: [], language: "pt-BR", locale: "pt-BR" },
    { languages: [], language: "", locale: "en" },
  ])("navigator $languages / $language → $locale", ({ languages, language, locale }) => {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
    vi.spyOn(navigator, "language", "get").mockReturnValue(language);
    expect(detectLocale()).toBe(locale);
  });

  it("starts with the local override when one is set", () => {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
    expect(startingLocale()).toBe("en");
    localStorage.setItem("nalvo.locale", "pt-BR");
    expect(startingLocale()).toBe("pt-BR");
  });
});

describe("look-ups", () => {
  it("insert values unchanged and fall back to English, then the default, then the key", async () => {
    await i18n.changeLanguage("pt-BR");
    expect(translate("agent.fs_denied", { op: "ler", path: "<i>a</i> & b" })).toContain("tentou ler <i>a</i> & b —");
    expect(translate("roles.unknown-role")).toBe("roles.unknown-role");
    expect(i18n.t("agent.nope", { defaultValue: "Padrão" })).toBe("Padrão");
    i18n.addResource("en", "translation", "only.en", "English only");
    expect(translate("only.en")).toBe("English only");
  });

  it("re-renders views on a switch, while texts already made stay in their language", async () => {
    await i18n.changeLanguage("pt-BR");
    const notice = translate("agent.exited");
    function Label() {
      const { t } = useTranslation();
      return createElement("span", null, t("common.close"));
    }
    render(createElement(Label));
    expect(screen.getByText("Fechar")).toBeInTheDocument();
    await i18n.changeLanguage("en");
    expect(await screen.findByText("Close")).toBeInTheDocument();
    expect(notice).toBe("O processo do agente terminou inesperadamente.");
  });
});
