import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import i18n from "@/i18n";
import { AppRoot } from "./AppRoot";

describe("page boot", () => {
  it("the i18n entry the page imports carries both full dictionaries", () => {
    for (const lng of ["en", "pt-BR"]) {
      expect(i18n.hasResourceBundle(lng, "translation")).toBe(true);
      expect(i18n.exists("auth.connect_prompt", { lng })).toBe(true);
    }
  });

  it.each([
    ["en", "Multi-agent coding environment with code intelligence and engineering memory"],
    ["pt-BR", "Ambiente multi-agente com inteligência de código e memória de engenharia"],
  ])("AppRoot shows the product name in the brand gradient and the %s tagline", async (lng, tagline) => {
    await i18n.changeLanguage(lng);
    render(<AppRoot />);
    // Without a host the sign-in check fails and the sign-in screen shows.
    expect(await screen.findByRole("heading", { name: "Nalvo Workspace" })).toHaveClass("text-brand-gradient");
    expect(screen.getByText(tagline)).toBeInTheDocument();
  });
});
