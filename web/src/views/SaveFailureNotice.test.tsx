import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import i18n from "@/i18n";
import type { SaveStatus } from "@/store";
import { SaveFailureNotice } from "./SaveFailureNotice";
import { SaveLeftOutNotice } from "./SaveLeftOutNotice";

/** A save status the test sets by hand. */
function status() {
  const watchers = new Set<() => void>();
  const s = {
    failure: null as string | null,
    leftOut: 0,
    subscribe(watch: () => void) {
      watchers.add(watch);
      return () => void watchers.delete(watch);
    },
    set(failure: string | null) {
      s.failure = failure;
      act(() => watchers.forEach((w) => w()));
    },
    setLeftOut(count: number) {
      s.leftOut = count;
      act(() => watchers.forEach((w) => w()));
    },
  };
  return s satisfies SaveStatus;
}

afterEach(async () => {
  await i18n.changeLanguage("en");
});

describe("the notice of a failing save", () => {
  it.each([
    ["en", "The workspace could not be saved: Read-only file system (os error 30)", "saving is tried again on its own"],
    ["pt-BR", "Não foi possível salvar o workspace: Read-only file system (os error 30)", "o salvamento é tentado de novo sozinho"],
  ])("shows the host's reason in %s while saves fail, and goes when one works", async (lng, reason, retrying) => {
    await i18n.changeLanguage(lng);
    const s = status();
    render(<SaveFailureNotice status={s} />);
    expect(screen.queryByTestId("save-failure")).toBeNull();

    s.set("Read-only file system (os error 30)");
    const notice = screen.getByRole("status");
    expect(notice).toHaveTextContent(reason);
    expect(notice).toHaveTextContent(retrying);

    s.set("No space left on device (os error 28)"); // a new reason replaces the old one, still one notice
    expect(screen.getAllByTestId("save-failure")).toHaveLength(1);
    expect(screen.getByTestId("save-failure")).toHaveTextContent("No space left on device (os error 28)");

    s.set(null);
    expect(screen.queryByTestId("save-failure")).toBeNull();
  });
});

describe("the notice of history left out of the save", () => {
  it.each([
    ["en", "Items of history left out of the saved workspace, which has a size limit: 1,234. They stay here while this window is open."],
    ["pt-BR", "Itens do histórico deixados de fora do workspace salvo, que tem um limite de tamanho: 1.234. Eles continuam aqui enquanto esta janela ficar aberta."],
  ])("says in %s how many items the save leaves out, and goes when a save keeps everything", async (lng, text) => {
    await i18n.changeLanguage(lng);
    const s = status();
    render(<SaveLeftOutNotice status={s} />);
    expect(screen.queryByTestId("save-left-out")).toBeNull();

    s.setLeftOut(1234);
    expect(screen.getByTestId("save-left-out")).toHaveTextContent(text);
    s.setLeftOut(0);
    expect(screen.queryByTestId("save-left-out")).toBeNull();
  });
});
