import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentRecord, BusEvent, ChatItem, MessageItem, ToolCallItem } from "@/store";
import { hostCalls, makeAgent, resetStore, useAppStore } from "./test-support/kit";
import i18n from "@/i18n";
import { ChatItemView as Item, ChatSettingsProvider } from "./ChatItemView";

/** The texts react-markdown was given to parse, in order. */
const parsed = vi.hoisted(() => [] as string[]);
vi.mock("react-markdown", async (original) => {
  const real = await original<typeof import("react-markdown")>();
  const Counted: typeof real.default = (props) => {
    parsed.push(String(props.children));
    return real.default(props);
  };
  return { ...real, default: Counted };
});

/** Items are drawn inside the chat list, which provides their settings. */
function ChatItemView({ item }: { item: ChatItem }) {
  return (
    <ChatSettingsProvider>
      <Item item={item} />
    </ChatSettingsProvider>
  );
}

let actions: Awaited<ReturnType<typeof resetStore>>;
beforeEach(async () => {
  actions = await resetStore({ workspace: "/w/proj" });
});

const msg = (role: MessageItem["role"], text: string, extra: Partial<MessageItem> = {}): MessageItem => ({
  type: "message",
  id: `m-${role}`,
  role,
  text,
  ...extra,
});

const tool = (extra: Partial<ToolCallItem> = {}): ToolCallItem => ({
  type: "tool_call",
  id: "t1",
  toolCallId: "call-1",
  status: "completed",
  ...extra,
});

function busEvent(id: string, status: BusEvent["status"], delivery: BusEvent["delivery"]): BusEvent {
  return { id, kind: "question", fromId: "a", fromUser: false, toId: "b", text: "", status, delivery, at: "2026-01-01T00:00:00Z" };
}

describe("ChatItemView chooses the look by kind", () => {
  it.each<[string, ChatItem, string]>([
    ["user bubble", msg("user", "hello\nthere"), "user"],
    ["reply", msg("assistant", "**bold** reply"), "reply"],
    ["bus item without its record is a reply", msg("bus", "loose"), "reply"],
    ["task done", msg("task_done", "Write tests"), "task_done"],
    ["tool call", tool({ title: "bash", rawInput: { command: "make" } }), "tool_call"],
  ])("%s", (_case, item, kind) => {
    const { container } = render(<ChatItemView item={item} />);
    expect(container.querySelector(`[data-item-kind="${kind}"]`)).not.toBeNull();
  });

  it("draws info lines, system boxes and the task-done chip with their texts", () => {
    render(
      <>
        <ChatItemView item={msg("info", "Session resumed")} />
        <ChatItemView item={msg("system", "Turn failed:\nboom")} />
        <ChatItemView item={msg("task_done", "Write tests")} />
      </>,
    );
    expect(screen.getByText("Session resumed").tagName).toBe("P");
    expect(screen.getByText(/Turn failed:/)).toHaveClass("whitespace-pre-wrap", "border-destructive/40");
    expect(screen.getByText("Task completed")).toBeInTheDocument();
    expect(screen.getByText("— Write tests")).toBeInTheDocument();
  });

  it("shows a user item's attachments and mode, and no mode line without a mode", () => {
    const { rerender } = render(
      <ChatItemView item={msg("user", "look", { mode: "plan", attachments: ["/w/proj/a.md", "/tmp/b.pdf"] })} />,
    );
    expect(screen.getByTitle("/w/proj/a.md")).toHaveTextContent("a.md");
    expect(screen.getByTitle("/tmp/b.pdf")).toHaveTextContent("b.pdf");
    expect(screen.getByTestId("user-mode")).toHaveTextContent("Plan");
    expect(screen.getByTestId("mode-dot")).toHaveStyle({ backgroundColor: "#FF8A5B" });
    rerender(<ChatItemView item={msg("user", "plain", { id: "other" })} />);
    expect(screen.queryByTestId("user-mode")).toBeNull();
  });

  it("opens thoughts on demand", async () => {
    render(<ChatItemView item={msg("thought", "pondering deeply")} />);
    expect(screen.queryByText("pondering deeply")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: /Thought/ }));
    expect(screen.getByText("pondering deeply")).toBeInTheDocument();
  });
});

describe("Markdown replies", () => {
  it("hands links to the desktop instead of navigating", async () => {
    render(<ChatItemView item={msg("assistant", "See [the docs](https://example.com/docs).")} />);
    await userEvent.click(screen.getByRole("link", { name: "the docs" }));
    expect(hostCalls()).toEqual([["open_url", { url: "https://example.com/docs" }]]);
  });

  it("offers four distinct documents: text files to the editor, the rest and ~ paths to the desktop", async () => {
    const text =
      "Report at /home/u/out/report.pdf (again: /home/u/out/report.pdf). Notes in /home/u/notes.md and ~/todo.md, " +
      "data /home/u/d.csv and /home/u/e.xlsx, /home/u/f.png.";
    render(<ChatItemView item={msg("assistant", text)} />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["report.pdf", "notes.md", "todo.md", "d.csv"]);
    expect(buttons[0]).toHaveAttribute("title", "/home/u/out/report.pdf — open document");
    for (const b of buttons) await userEvent.click(b);
    expect(actions.openFile.mock.calls).toEqual([["/home/u/notes.md"], ["/home/u/d.csv"]]);
    expect(hostCalls()).toEqual([
      ["open_path", { path: "/home/u/out/report.pdf" }],
      ["open_path", { path: "~/todo.md" }],
    ]);
  });

  it("names a document linked by an encoded file URI by its decoded path, and opens that path", async () => {
    const text =
      "Read [relatório café.txt](file:///home/u/relat%C3%B3rio%20caf%C3%A9.txt) and file://localhost/home/u/My%20Deck.pptx; " +
      "not file://other/home/u/x.md nor file:///home/u/caf%E9.md.";
    render(<ChatItemView item={msg("assistant", text)} />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["relatório café.txt", "My Deck.pptx"]);
    expect(buttons[0]).toHaveAttribute("title", "/home/u/relatório café.txt — open document");
    for (const b of buttons) await userEvent.click(b);
    expect(actions.openFile.mock.calls).toEqual([["/home/u/relatório café.txt"]]);
    expect(hostCalls()).toEqual([["open_path", { path: "/home/u/My Deck.pptx" }]]);
  });

  it("parses again only the last block of a reply that grows, within the redraw time", async () => {
    const head = "## Done\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n```ts\nconst x = 1;\n\n";
    const { container, rerender } = render(<ChatItemView item={msg("assistant", head)} />);
    const table = container.querySelector("table");
    parsed.length = 0;
    let text = head;
    for (const more of ["const y = 2;\n```\n\nNext", " words", " and more."]) {
      text += more;
      rerender(<ChatItemView item={msg("assistant", text)} />);
      await waitFor(() => expect(container.textContent).toContain(more.trim().split(/\s/).at(-1)), { timeout: 200 });
    }
    expect(container.querySelector("table")).toBe(table);
    expect(container.querySelector("pre")).toHaveTextContent("const x = 1; const y = 2;");
    // The heading and the table were never parsed again.
    expect(parsed.some((t) => t.includes("## Done") || t.includes("| 1 | 2 |"))).toBe(false);
    expect(parsed.at(-1)).toBe("Next words and more.");
  });

  it("draws a reply again without parsing it again, and a changed block with its new text", () => {
    const text = "# Kept title\n\nFirst *kept* paragraph.\n\n- one\n- two";
    const first = render(<ChatItemView item={msg("assistant", text)} />);
    const html = first.container.innerHTML;
    first.unmount();
    parsed.length = 0;

    // Scrolled out and back: the row is drawn anew from the same item.
    const again = render(<ChatItemView item={msg("assistant", text)} />);
    expect(again.container.innerHTML).toBe(html);
    expect(parsed).toEqual([]);
    again.unmount();

    const changed = render(<ChatItemView item={msg("assistant", text.replace("*kept*", "*changed*"))} />);
    expect(changed.container.querySelector("em")).toHaveTextContent("changed");
    expect(changed.container.querySelector("h1")).toHaveTextContent("Kept title");
    expect(parsed).toEqual(["First *changed* paragraph.\n\n- one\n- two"]);
  });

  it("does not parse a growing block again for the same text, as when a deferred draw is started over", async () => {
    const head = "Streaming now:\n\n```\nline 1\n";
    const { container, rerender, unmount } = render(<ChatItemView item={msg("assistant", head)} />);
    const grown = `${head}line 2\n`;
    rerender(<ChatItemView item={msg("assistant", grown)} />);
    await waitFor(() => expect(container.querySelector("pre")).toHaveTextContent("line 1 line 2"));
    const html = container.innerHTML;
    unmount();
    parsed.length = 0;

    const drawnAgain = render(<ChatItemView item={msg("assistant", grown)} />);
    expect(drawnAgain.container.innerHTML).toBe(html);
    expect(parsed).toEqual([]);
  });
});

describe("bus items", () => {
  const bus = (kind: "task" | "question" | "answer", direction: "in" | "out", busId = "b1") =>
    msg("bus", "Can you check?", { id: `bus-${kind}-${direction}`, bus: { busId, kind, direction, peer: "Bruno" } });

  it.each<[string, MessageItem, BusEvent | null, string | null, string | null, number | null]>([
    ["answered question out", bus("question", "out"), busEvent("b1", "answered", "read"), "answered", "read", 1],
    ["task still sent", bus("task", "out"), busEvent("b1", "done", "sent"), null, "sent", 0.45],
    ["pending question delivered", bus("question", "out"), busEvent("b1", "pending", "delivered"), "awaiting answer…", "delivered", 0.45],
    ["expired question", bus("question", "out"), busEvent("b1", "expired", "read"), "expired without an answer", null, null],
    ["refused task", bus("task", "out"), busEvent("b1", "refused", "sent"), "refused", null, null],
    ["event dropped from the store", bus("task", "out", "gone"), null, null, "read", 1],
    ["incoming task has no delivery mark", bus("task", "in"), busEvent("b1", "done", "read"), null, null, null],
  ])("%s", (_case, item, event, statusText, delivery, opacity) => {
    useAppStore.setState({ busEvents: event ? [event] : [] });
    const { container } = render(<ChatItemView item={item} />);
    for (const text of ["answered", "awaiting answer…", "expired without an answer", "refused"]) {
      if (text === statusText) expect(screen.getByText(text)).toBeInTheDocument();
      else expect(screen.queryByText(text)).toBeNull();
    }
    const mark = container.querySelector<HTMLElement>("[data-delivery]");
    if (delivery === null) {
      expect(mark).toBeNull();
    } else {
      expect(mark).toHaveAttribute("data-delivery", delivery);
      expect(mark!.style.opacity).toBe(String(opacity));
    }
  });

  it.each<[string, BusEvent["delivery"], AgentRecord["status"] | null, boolean]>([
    ["delivered to an agent in its turn", "delivered", "running", true],
    ["delivered to an agent whose turn ended", "delivered", "done", false],
    ["delivered to an agent whose turn failed", "delivered", "error", false],
    ["queued behind another turn of its agent", "sent", "running", false],
    ["put to an agent that is gone", "delivered", null, false],
  ])("a pending question's loader turns only while the turn answering it runs: %s", (_case, delivery, status, turns) => {
    const event = busEvent("b1", "pending", delivery);
    useAppStore.setState({ busEvents: [event], agents: status === null ? [] : [makeAgent({ id: event.toId, status })] });
    const { container } = render(<ChatItemView item={bus("question", "out")} />);
    expect(screen.getByText("awaiting answer…")).toBeInTheDocument();
    expect(container.querySelector("svg.lucide-loader-circle")).not.toBeNull();
    expect(container.querySelectorAll(".animate-spin")).toHaveLength(turns ? 1 : 0);
  });

  it("labels by kind and direction, and draws an incoming answer as a wide card", () => {
    render(
      <>
        <ChatItemView item={bus("question", "out")} />
        <ChatItemView item={{ ...bus("answer", "in"), text: "Yes, done." }} />
      </>,
    );
    expect(screen.getByText("Question sent to Bruno")).toBeInTheDocument();
    const card = screen.getByText("Answer from Bruno").closest("[data-item-kind]");
    expect(card).toHaveAttribute("data-item-kind", "bus-answer");
    expect(within(card as HTMLElement).getByText("Yes, done.")).toBeInTheDocument();
  });
});

describe("tool-call cards", () => {
  const diff = { type: "diff", path: "/w/proj/src/a.ts", oldText: "a\nb\nc", newText: "a\nB\nc" };

  it("starts open with a diff, folded and marked, and the title follows the technical switch", async () => {
    const item = tool({ title: "bash", kind: "execute", rawInput: { command: "npm install" }, content: [diff] });
    const { container } = render(<ChatItemView item={item} />);
    expect(screen.getByRole("button", { name: /Installing dependencies/ })).toHaveAttribute("aria-expanded", "true");
    expect(Array.from(container.querySelectorAll("[data-row]")).map((r) => [r.getAttribute("data-row"), r.textContent])).toEqual([
      ["context", " a"],
      ["del", "-b"],
      ["add", "+B"],
      ["context", " c"],
    ]);
    act(() => useAppStore.setState({ toolTitlesTech: true }));
    expect(screen.getByRole("button", { name: /Running: npm install/ })).toBeInTheDocument();
  });

  it("opens when a diff arrives later, unless the user has toggled it", async () => {
    const start = tool({ title: "Edit", kind: "edit", status: "in_progress", locations: [{ path: "/w/proj/a.ts" }] });
    const later = { ...start, content: [diff] };

    const first = render(<ChatItemView item={start} />);
    expect(first.queryByTestId("tool-body")).toBeNull();
    first.rerender(<ChatItemView item={later} />);
    expect(first.getByTestId("tool-body")).toBeInTheDocument();
    first.unmount();

    const second = render(<ChatItemView item={start} />);
    await userEvent.click(second.getByRole("button", { name: /Editing a.ts/ }));
    await userEvent.click(second.getByRole("button", { name: /Editing a.ts/ }));
    second.rerender(<ChatItemView item={later} />);
    expect(second.queryByTestId("tool-body")).toBeNull();
  });

  it("has no chevron and no body when it has nothing to show", async () => {
    const { container } = render(<ChatItemView item={tool({ kind: "think" })} />);
    expect(container.querySelector("[data-testid^=chevron]")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: /Reasoning/ }));
    expect(screen.queryByTestId("tool-body")).toBeNull();
  });

  it.each<[string, string | undefined, string]>([
    ["pending", undefined, "pending"],
    ["running", "in_progress", "in_progress"],
    ["failed", "failed", "failed"],
  ])("shows a %s status and a bright border while live", (_case, status, label) => {
    const { container } = render(<ChatItemView item={tool({ kind: "read", status })} />);
    expect(screen.getByLabelText(label)).toBeInTheDocument();
    const card = container.querySelector("[data-item-kind=tool_call]")!;
    expect(card.classList.contains("border-white/70")).toBe(label !== "failed");
  });

  it.each<[string, string, number | undefined, string, string | null]>([
    ["a file with a line in a subfolder", "/w/proj/src/a.ts", 12, "a.ts:12", "src"],
    ["a file in the workspace", "/w/proj/b.ts", undefined, "b.ts", "."],
    ["a sibling folder sharing a prefix", "/w/project2/src/c.ts", undefined, "c.ts", "/w/project2/src"],
  ])("file chips name %s relative to the workspace", async (_case, path, line, name, folder) => {
    render(<ChatItemView item={tool({ kind: "read", locations: [{ path, line }] })} />);
    await userEvent.click(screen.getByRole("button", { name: /Reading/ }));
    const chip = screen.getByTitle(path);
    expect(within(chip).getByText(name)).toBeInTheDocument();
    if (folder) expect(within(chip).getByText(folder)).toBeInTheDocument();
    await userEvent.click(chip);
    expect(actions.openFile).toHaveBeenCalledWith(path);
  });

  it("links URLs in text output and offers the browser only for sign-in links", async () => {
    const output = (text: string, id: string) =>
      tool({ id, kind: "execute", title: "login", content: [{ type: "content", content: { type: "text", text } }] });
    const { rerender } = render(<ChatItemView item={output("Visit https://auth.example.com/device?code=XY to continue", "t-a")} />);
    await userEvent.click(screen.getByRole("button", { name: /Running command/ }));
    await userEvent.click(screen.getByRole("button", { name: "https://auth.example.com/device?code=XY" }));
    await userEvent.click(screen.getByRole("button", { name: "Open in browser" }));
    expect(hostCalls()).toEqual([
      ["open_url", { url: "https://auth.example.com/device?code=XY" }],
      ["open_url", { url: "https://auth.example.com/device?code=XY" }],
    ]);
    rerender(<ChatItemView item={output("Docs: https://example.com/page", "t-b")} />);
    expect(screen.getByRole("button", { name: "https://example.com/page" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Open in browser" })).toBeNull();
  });

  it("draws a picture from its data, with its caption, as no link without an address", async () => {
    const { container } = render(
      <ChatItemView item={tool({ kind: "read", content: [{ type: "content", content: { type: "image", data: "QUJD", mime_type: "image/jpeg" } }] })} />,
    );
    await userEvent.click(screen.getByRole("button", { name: /Reading/ }));
    await userEvent.click(screen.getByRole("img", { name: "Image" }));
    expect(screen.getByRole("img")).toHaveAttribute("src", "data:image/jpeg;base64,QUJD");
    expect(container.querySelector("a")).toBeNull();
    expect(hostCalls()).toEqual([]);
  });

  // The agent's address of a picture: what the card links to (as a reply's
  // Markdown would), and what it draws without data: the picture, a link to a
  // web image (never loaded), or the caption alone.
  it.each<[string, string, string | null, "picture" | "web link" | "caption"]>([
    ["https", "https://x.org/pics/cat.png", "https://x.org/pics/cat.png", "web link"],
    ["http, any case", "HTTP://127.0.0.1:9/cat.png", "HTTP://127.0.0.1:9/cat.png", "web link"],
    ["a local file", "file:///home/u/secret/key.txt", null, "caption"],
    ["a file of another host", "file://server/share/key.txt", null, "caption"],
    ["relative", "shots/key.txt", "shots/key.txt", "caption"],
    ["a path on the agent's machine", "/home/u/secret/key.txt", "/home/u/secret/key.txt", "caption"],
    ["a script", "javascript:alert(1)//key.txt", null, "caption"],
    ["an application's scheme", "vscode://file/home/u/key.txt", null, "caption"],
    ["inline data", "data:image/png;base64,QUJD", null, "picture"],
  ])("%s: %s", async (_case, uri, link, withoutData) => {
    const card = (content: Record<string, unknown>, id: string) =>
      tool({ id, kind: "read", content: [{ type: "content", content: { type: "image", uri, ...content } }] });
    const { container, rerender } = render(<ChatItemView item={card({ data: "QUJD" }, "with-data")} />);
    await userEvent.click(screen.getByRole("button", { name: /Reading/ }));
    const body = () => screen.getByTestId("tool-body");
    // With data: the picture from its data, linked only to an address a link may have.
    expect(within(body()).getByRole("img")).toHaveAttribute("src", "data:image/png;base64,QUJD");
    expect(Array.from(body().querySelectorAll("a"), (a) => a.getAttribute("href"))).toEqual(link === null ? [] : [link]);
    await userEvent.click(within(body()).getByRole("img"));
    // Opened as a reply's link is: a web address reaches the browser, nothing else reaches the desktop.
    const web = link !== null && /^https?:/i.test(link);
    expect(hostCalls()).toEqual(web ? [["open_url", { url: link }]] : []);

    // The same address in a reply's Markdown is a link to the same place, or none.
    const reply: MessageItem = { type: "message", id: "r", role: "assistant", text: `[see](${uri})` };
    rerender(<ChatItemView item={reply} />);
    const replyLink = container.querySelector("[data-item-kind=reply] a")?.getAttribute("href") || null;
    expect(replyLink).toBe(link);

    // Without data.
    rerender(<ChatItemView item={card({}, "uri-only")} />);
    await userEvent.click(screen.getByRole("button", { name: /Reading/ }));
    const img = body().querySelector("img");
    const links = Array.from(body().querySelectorAll("a"), (a) => a.getAttribute("href"));
    if (withoutData === "picture") {
      expect(img).toHaveAttribute("src", uri);
      expect(links).toEqual([]);
    } else if (withoutData === "web link") {
      expect(img).toBeNull();
      expect(links).toEqual([link]);
    } else {
      expect(img).toBeNull();
      expect(links).toEqual([]);
      expect(body()).toHaveTextContent(/key\.txt$/);
    }
  });

  it.each([
    ["en", "stopped"],
    ["pt-BR", "interrompida"],
  ])("names a stopped call in %s, still, neither done nor live", async (lng, word) => {
    await i18n.changeLanguage(lng);
    try {
      const { container } = render(<ChatItemView item={tool({ kind: "execute", title: "npm test", status: "cancelled" })} />);
      const card = container.querySelector("[data-item-kind=tool_call]")!;
      expect(within(card as HTMLElement).getByText(word)).toBeInTheDocument();
      expect(card.querySelector("[aria-label=completed], .animate-spin, .animate-pulse")).toBeNull();
      expect(card.classList.contains("border-white/70")).toBe(false);
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});
