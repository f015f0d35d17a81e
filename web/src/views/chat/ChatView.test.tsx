import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentRecord, ChatItem, QueuedPrompt } from "@/store";
import { commandHandlers, hostCalls, makeAgent, resetStore, useAppStore } from "./test-support/kit";
import { ChatView } from "./ChatView";
import { DRAWN_WHOLE_ROWS, FixedListLayoutContext, type FixedListLayout } from "./MessageList";
import { KEY_SCROLL_TELL_MS, USER_SCROLL_GRACE_MS } from "./userScroll";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { AudioRecorder } from "@/chat/audio";
import { MAX_UPLOAD_BYTES } from "@/lib/host/commands";

/** Ids of the chat rows drawn (their item view run), in order. */
const rowsDrawn = vi.hoisted(() => [] as string[]);
vi.mock("./ChatItemView", async (original) => {
  const real = await original<typeof import("./ChatItemView")>();
  const { memo } = await import("react");
  // The real view, counted, with the same memo it has (if any).
  type View = (p: { item: ChatItem }) => React.ReactNode;
  const view = real.ChatItemView as unknown as View & { $$typeof?: symbol; type?: View; compare?: null };
  const memoised = view.$$typeof === Symbol.for("react.memo");
  const draw = memoised ? view.type! : view;
  const Counted: View = (props) => {
    rowsDrawn.push(props.item.id);
    return draw(props);
  };
  return { ...real, ChatItemView: memoised ? memo(Counted, view.compare ?? undefined) : Counted };
});

let actions: Awaited<ReturnType<typeof resetStore>>;
let self: AgentRecord;
let bruno: AgentRecord;
let carla: AgentRecord;

beforeEach(async () => {
  self = makeAgent({ name: "Ana Silva" });
  bruno = makeAgent({ name: "Bruno Costa", color: "#EBCB8B", role: "tester", workspace: "/w/api" });
  carla = makeAgent({ name: "Carla Souza" });
  actions = await resetStore({ agents: [self, bruno, carla] });
});

afterEach(() => {
  vi.restoreAllMocks();
});

/** jsdom lays nothing out: the list is given its sizes, by default room for every row of these tests. */
const ROOMY: FixedListLayout = { viewportHeight: 20_000, rowHeight: 40 };

function show(agent: AgentRecord = self, layout: FixedListLayout = ROOMY) {
  const utils = render(
    <FixedListLayoutContext.Provider value={layout}>
      <ChatView agent={agent} />
    </FixedListLayoutContext.Provider>,
  );
  const box = screen.getByRole("textbox") as HTMLTextAreaElement;
  return { ...utils, box };
}

const item = (id: string, text: string): ChatItem => ({ type: "message", id, role: "assistant", text });

/** A file one byte over the upload bound: left out before it is read. */
function hugeFile(): File {
  const huge = new File(["x"], "huge.bin");
  Object.defineProperty(huge, "size", { value: MAX_UPLOAD_BYTES + 1 });
  return huge;
}

/** The sizes the browser would give a 400 px list of `rows` rows of 40 px (and 12 px between them). */
function sizeList(list: HTMLElement, rows: number) {
  Object.defineProperty(list, "clientHeight", { configurable: true, value: 400 });
  Object.defineProperty(list, "scrollHeight", { configurable: true, value: rows * 52 + 16 });
}

/** The chat of one agent and then another in the same place, as the window switches them. */
function switchable() {
  const view = (agent: AgentRecord) => (
    <FixedListLayoutContext.Provider value={{ viewportHeight: 400, rowHeight: 40 }}>
      <ChatView agent={agent} />
    </FixedListLayoutContext.Provider>
  );
  const { container, rerender } = render(view(self));
  return { container, open: (agent: AgentRecord) => rerender(view(agent)) };
}

describe("the message list", () => {
  it("invites the first message in an empty chat", () => {
    show();
    expect(screen.getByText("Send a message to start chatting with the agent")).toBeInTheDocument();
  });

  it("shows a prompt queued while the chat has no items, and cancels it", async () => {
    const q: QueuedPrompt = { id: "q1", text: "first line\nsecond line" };
    useAppStore.setState({ queued: { [self.id]: [q] } });
    show();
    expect(screen.queryByText("Send a message to start chatting with the agent")).toBeNull();
    const bubble = screen.getByTestId("queued");
    expect(bubble).toHaveTextContent("first line second line");
    await userEvent.click(within(bubble).getByRole("button", { name: "Cancel" }));
    expect(actions.removeQueued).toHaveBeenCalledWith(self.id, "q1");
  });

  it.each<[AgentRecord["status"], boolean, boolean]>([
    ["thinking", true, true],
    ["running", false, true],
    ["done", false, false],
  ])("while %s: thinking line %s, stop button %s", async (status, thinking, stop) => {
    const agent = { ...self, status };
    useAppStore.setState({ agents: [agent, bruno], messages: { [self.id]: [item("i1", "hi")] } });
    show(agent);
    expect(!!screen.queryByTestId("thinking")).toBe(thinking);
    const button = screen.queryByRole("button", { name: "Stop" });
    expect(!!button).toBe(stop);
    if (button) {
      await userEvent.click(button);
      expect(actions.cancelTurn).toHaveBeenCalledWith(self.id);
    }
  });

  it("draws every item in store order, each tagged with its id", () => {
    useAppStore.setState({ messages: { [self.id]: [item("a", "one"), item("b", "two"), item("c", "three")] } });
    const { container } = show();
    expect(Array.from(container.querySelectorAll("[data-chat-item]")).map((e) => e.getAttribute("data-chat-item"))).toEqual([
      "a",
      "b",
      "c",
    ]);
  });

  it("jumps to an item on request, stops following, and flashes it for 1.6 s", () => {
    vi.useFakeTimers();
    try {
      useAppStore.setState({ messages: { [self.id]: [item("a", "one"), item("b", "two")] } });
      const { container } = show();
      const target = container.querySelector<HTMLElement>('[data-chat-item="b"]')!;
      const scroll = vi.fn();
      target.scrollIntoView = scroll;
      act(() => {
        window.dispatchEvent(new CustomEvent(WINDOW_EVENTS.scrollToItem, { detail: { itemId: "missing" } }));
        window.dispatchEvent(new CustomEvent(WINDOW_EVENTS.scrollToItem, { detail: {} }));
      });
      expect(scroll).not.toHaveBeenCalled();
      act(() => void window.dispatchEvent(new CustomEvent(WINDOW_EVENTS.scrollToItem, { detail: { itemId: "b" } })));
      expect(scroll).toHaveBeenCalledWith({ behavior: "smooth", block: "center" });
      expect(target).toHaveClass("anchor-flash");
      act(() => void vi.advanceTimersByTime(1600));
      expect(target).not.toHaveClass("anchor-flash");
    } finally {
      vi.useRealTimers();
    }
  });

  it("follows new content only while near the end", async () => {
    useAppStore.setState({ messages: { [self.id]: [item("a", "one")] } });
    show();
    const list = screen.getByTestId("chat-list");
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 400 });
    const add = async (id: string) => {
      act(() => useAppStore.setState({ messages: { [self.id]: [...useAppStore.getState().messages[self.id], item(id, id)] } }));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    };

    list.scrollTop = 500; // 100 px from the end: the user scrolled up
    fireEvent.scroll(list);
    await add("b");
    expect(list.scrollTop).toBe(500);

    list.scrollTop = 560; // within 60 px again
    fireEvent.scroll(list);
    await add("c");
    expect(list.scrollTop).toBe(1000);
  });

  // Heights change after the change that caused them was followed: rows grow on
  // their own (a tool card opening on its diff, Markdown drawn later), and the
  // list itself gets shorter when a bar appears below it. Only a resize says so.
  it.each<[string, (list: HTMLElement) => Element, (box: ListBox) => void]>([
    ["its rows grow", (list) => list.firstElementChild!, (box) => void (box.scrollHeight += 300)],
    ["a bar below it makes it shorter", (list) => list, (box) => void (box.clientHeight -= 109)],
  ])("keeps the end in view when %s, unless the user scrolled up", async (_case, resized, change) => {
    await withOneItemList(async (list, box, resize) => {
      list.scrollTop = 600; // at the end
      fireEvent.scroll(list);
      change(box);
      resize(resized(list));
      expect(endGap(list)).toBe(0);

      list.scrollTop -= 200; // the user scrolled up, 200 px from the end
      fireEvent.scroll(list);
      const left = list.scrollTop;
      change(box);
      resize(resized(list));
      expect(list.scrollTop).toBe(left);
    });
  });

  // The user's scroll is told a frame late too: whatever would follow the end
  // before it is told (a row measured, an item arriving) must not undo it,
  // whatever the user scrolled with.
  const userInputs: Array<[string, (list: HTMLElement) => void]> = [
    ["the wheel", (list) => fireEvent.wheel(list, { deltaY: -600 })],
    ["Page Up", () => fireEvent.keyDown(document.body, { key: "PageUp" })],
    ["the scroll bar", (list) => fireEvent.pointerDown(list)],
    ["a finger", (list) => fireEvent.touchStart(list)],
  ];
  const lateFollows: Array<[string, (list: HTMLElement, box: ListBox, resize: (el: Element) => void) => Promise<void>]> = [
    ["a resize", async (list, box, resize) => {
      box.scrollHeight += 300;
      resize(list.firstElementChild!);
    }],
    ["a new item", async () => {
      act(() => useAppStore.setState({ messages: { [self.id]: [item("a", "one"), item("b", "two")] } }));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    }],
  ];
  it.each(userInputs.flatMap(([input, move]) => lateFollows.map(([late, follow]) => [input, late, move, follow] as const)))(
    "keeps a scroll made with %s away from the end when %s comes before its scroll event",
    async (_input, _late, move, follow) => {
      await withOneItemList(async (list, box, resize) => {
        list.scrollTop = 600; // at the end, following it
        resize(list);
        expect(endGap(list)).toBe(0);

        move(list);
        list.scrollTop = 0; // the user goes to the top; the scroll event is yet to come
        await follow(list, box, resize);
        expect(list.scrollTop).toBe(0);
        fireEvent.scroll(list);
        await follow(list, box, resize);
        expect(list.scrollTop).toBe(0);
      });
    },
  );

  // The virtualizer's writes of the position (rows measured above the view)
  // stop a smooth scroll; it holds them while wheel events come. A key's
  // scroll is told as such a wheel at its start and each of its steps, and
  // only while it goes on: the wheel's, the scroll bar's and a script's are not.
  it("tells a key's scroll as wheels that move nothing, without a gap while it goes on, and nothing else", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    try {
      await withOneItemList(async (list) => {
        // The test's own wheel moves the list by 100 px.
        const told: number[] = [];
        list.addEventListener("wheel", (e) => void (e.deltaY === 0 && told.push(performance.now())));
        const steps = (n: number, every: number) => {
          for (let i = 0; i < n; i++) {
            act(() => void vi.advanceTimersByTime(every));
            fireEvent.scroll(list);
          }
        };
        const pageUp = () => fireEvent.keyDown(document.body, { key: "PageUp" });
        const cases: Array<[string, () => void, number, boolean]> = [
          ["Page Up with the focus nowhere", pageUp, 16, true],
          ["Page Up on a loaded machine, a step every 300 ms", pageUp, 300, true],
          ["Home in the list", () => fireEvent.keyDown(list, { key: "Home" }), 16, true],
          ["Page Up in the composer", () => fireEvent.keyDown(screen.getByRole("textbox"), { key: "PageUp" }), 16, false],
          ["a letter", () => fireEvent.keyDown(document.body, { key: "a" }), 16, false],
          ["the wheel", () => fireEvent.wheel(list, { deltaY: -100 }), 16, false],
          ["the scroll bar", () => fireEvent.pointerDown(list), 16, false],
          ["a script", () => undefined, 16, false],
        ];
        for (const [input, start, every, key] of cases) {
          told.length = 0;
          const pressed = performance.now();
          start();
          steps(10, every);
          const lastStep = performance.now();
          fireEvent.pointerUp(window);
          act(() => void vi.advanceTimersByTime(USER_SCROLL_GRACE_MS + 50));
          steps(3, 16); // scrolls after the key's scroll ended are someone else's
          const gaps = told.slice(1).map((t, i) => t - told[i]);
          const held = key
            ? told[0] === pressed && Math.max(...gaps) <= KEY_SCROLL_TELL_MS && told.at(-1)! >= lastStep
              && told.at(-1)! < lastStep + USER_SCROLL_GRACE_MS
            : told.length === 0;
          expect([input, held]).toEqual([input, true]);
        }
      });
    } finally {
      vi.useRealTimers();
    }
  });

  // A scroll goes on over several frames (a smooth scroll, a thumb dragged):
  // content arriving meanwhile does not pull it back after its first steps,
  // not even a first step a pixel from the end (setting the position would
  // stop the scroll), and once the input is over the list follows if the user
  // stayed near the end.
  it.each<[string, number, number, number]>([
    ["stayed near the end", 30, 30, 0],
    ["went on up", 30, 300, 300 + 300],
    ["went on up from a first step a pixel from the end", 1, 300, 300 + 300],
  ])("lets a scroll under way go on, then follows if the user %s", async (_case, first, up, gapAfter) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    try {
      await withOneItemList(async (list, box, resize) => {
        list.scrollTop = 600; // at the end, following it
        resize(list);
        fireEvent.wheel(list, { deltaY: -100 });
        list.scrollTop = 600 - first; // the first step of a smooth scroll up
        box.scrollHeight += 300; // a reply comes
        resize(list.firstElementChild!);
        expect(list.scrollTop).toBe(600 - first);
        list.scrollTop = 600 - up; // where the scroll ends
        fireEvent.scroll(list);
        act(() => void vi.advanceTimersByTime(USER_SCROLL_GRACE_MS + 50));
        expect(endGap(list)).toBe(gapAfter);
      });
    } finally {
      vi.useRealTimers();
    }
  });

  // The browser moves the list too: it pulls it up when what lies below the
  // view goes or the view gets taller. A reply that comes before the list has
  // followed (or heard of) that move is still followed: the user never scrolled.
  it.each<[string, "before" | "after", (box: ListBox) => void]>([
    ["the thinking row gives way to it", "after", (box) => void (box.scrollHeight -= 28)],
    ["the thinking row gives way to it", "before", (box) => void (box.scrollHeight -= 28)],
    ["a row taller than the rule gives way to it", "after", (box) => void (box.scrollHeight -= 250)],
    ["the composer's file chips go", "before", (box) => void (box.clientHeight += 30)],
    ["the permission bar goes", "after", (box) => void (box.clientHeight += 109)],
    ["the permission bar goes", "before", (box) => void (box.clientHeight += 109)],
  ])("follows a reply when %s (the move told %s the follow)", async (_case, told, shrink) => {
    await withOneItemList(async (list, box, resize) => {
      list.scrollTop = 600; // at the end, following it
      resize(list);
      expect(endGap(list)).toBe(0);

      shrink(box);
      void list.scrollTop; // laid out: the browser pulls the list up to keep the view in the content
      box.scrollHeight += 300; // the reply, in one piece
      if (told === "before") fireEvent.scroll(list);
      resize(list.firstElementChild!);
      if (told === "after") fireEvent.scroll(list);
      expect(endGap(list)).toBe(0);

      box.scrollHeight += 200; // and what comes next
      resize(list.firstElementChild!);
      expect(endGap(list)).toBe(0);
    });
  });

  it("does not take the late scroll event of its own follow for the user leaving the end", async () => {
    // The list follows a new item; before its scroll event is delivered, the
    // permission bar appears and makes the list shorter.
    await withOneItemList(async (list, box, resize) => {
      list.scrollTop = 600;
      fireEvent.scroll(list);
      box.scrollHeight = 1200;
      act(() => useAppStore.setState({ messages: { [self.id]: [item("a", "one"), item("b", "two")] } }));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
      expect(endGap(list)).toBe(0);

      box.clientHeight -= 109;
      fireEvent.scroll(list);
      resize(list);
      expect(endGap(list)).toBe(0);
    });
  });
});

interface ListBox {
  clientHeight: number;
  scrollHeight: number;
}

/** Gives the list the sizes jsdom lacks; like a browser, it keeps scrollTop inside the content. */
function layOut(list: HTMLElement, clientHeight: number, scrollHeight: number): ListBox {
  const box = { clientHeight, scrollHeight };
  let top = 0;
  const clamp = () => (top = Math.max(0, Math.min(top, box.scrollHeight - box.clientHeight)));
  Object.defineProperty(list, "clientHeight", { configurable: true, get: () => box.clientHeight });
  Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => box.scrollHeight });
  Object.defineProperty(list, "scrollTop", {
    configurable: true,
    get: () => clamp(),
    set: (v: number) => {
      top = v;
      clamp();
    },
  });
  return box;
}

const endGap = (list: HTMLElement) => list.scrollHeight - list.scrollTop - list.clientHeight;

/** Shows a chat of one item whose list has a layout (400 px of 1000) and a stand-in ResizeObserver, for `run`. */
async function withOneItemList(run: (list: HTMLElement, box: ListBox, resize: (el: Element) => void) => Promise<void>) {
  const resize = stubResizeObserver();
  try {
    useAppStore.setState({ messages: { [self.id]: [item("a", "one")] } });
    show();
    const list = screen.getByTestId("chat-list");
    await run(list, layOut(list, 400, 1000), resize);
  } finally {
    vi.unstubAllGlobals();
  }
}

/** Replaces ResizeObserver; answers a function that reports a resize of one element to its observers. */
function stubResizeObserver(): (el: Element) => void {
  const watchers: Array<{ callback: ResizeObserverCallback; targets: Set<Element> }> = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      private readonly watcher: (typeof watchers)[number];
      constructor(callback: ResizeObserverCallback) {
        this.watcher = { callback, targets: new Set() };
        watchers.push(this.watcher);
      }
      observe(el: Element) {
        this.watcher.targets.add(el);
      }
      unobserve(el: Element) {
        this.watcher.targets.delete(el);
      }
      disconnect() {
        this.watcher.targets.clear();
      }
    },
  );
  return (el) =>
    act(() => {
      for (const w of watchers)
        if (w.targets.has(el)) w.callback([{ target: el } as ResizeObserverEntry], null as unknown as ResizeObserver);
    });
}

describe("the composer", () => {
  it.each<[string, number]>([
    ["one line", 2],
    [Array(20).fill("l").join("\n"), 8],
  ])("sizes the text area for %j", (draft, rows) => {
    const { box } = show();
    fireEvent.change(box, { target: { value: draft } });
    expect(box).toHaveAttribute("rows", String(rows));
  });

  it.each<[string, Partial<AgentRecord>, string, boolean]>([
    ["idle", {}, "Message the agent — @ mentions another agent...", false],
    ["busy", { status: "running" }, "Agent is working — your message will be queued...", false],
    ["connecting", { connecting: true, exited: true }, "Reconnecting to the agent...", true],
    ["exited", { exited: true }, "Agent exited — start a new one", true],
  ])("placeholder when %s", (_case, over, placeholder, disabled) => {
    const { box } = show({ ...self, ...over });
    expect(box).toHaveAttribute("placeholder", placeholder);
    expect(box.disabled).toBe(disabled);
  });

  it("sends a trimmed prompt with Enter, keeps Shift+Enter as a line break, and ignores blank drafts", async () => {
    const { box } = show();
    const send = screen.getByRole("button", { name: "Send" });
    expect(send).toBeDisabled();
    await userEvent.type(box, "   {Enter}");
    expect(actions.queuePrompt).not.toHaveBeenCalled();
    await userEvent.type(box, "fix{Shift>}{Enter}{/Shift}now  {Enter}");
    expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "fix\nnow");
    expect(box.value).toBe("");
  });

  it("queues through the store even while the agent is busy", async () => {
    const busy = { ...self, status: "running" as const };
    const { box } = show(busy);
    await userEvent.type(box, "second prompt{Enter}");
    expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "second prompt");
  });

  it("refuses to send for an exited agent", () => {
    const { box } = show({ ...self, exited: true });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(screen.getByRole("button", { name: "Send" })).toBeDisabled();
    expect(actions.queuePrompt).not.toHaveBeenCalled();
  });

  it("mentions: '@' opens live other agents, arrows move, Enter picks a direct address that goes over the bus", async () => {
    useAppStore.setState({ agents: [self, bruno, { ...carla, exited: false }, makeAgent({ name: "Gone", exited: true })] });
    const { box } = show();
    await userEvent.type(box, "@");
    const popup = screen.getByRole("listbox", { name: "Mention agent" });
    const options = within(popup).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["BBruno CostaTester · api", "CCarla SouzaGeneralist · proj"]);
    expect(options[0]).toHaveAttribute("aria-selected", "true");
    expect(within(options[0]).getByText("B")).toHaveStyle({ backgroundColor: "#EBCB8B", color: "#131318" });

    await userEvent.keyboard("{ArrowUp}");
    expect(within(popup).getAllByRole("option")[1]).toHaveAttribute("aria-selected", "true");
    await userEvent.keyboard("{ArrowDown}{Enter}");
    expect(box.value).toBe("@Bruno Costa: ");
    expect(screen.queryByRole("listbox")).toBeNull();

    await userEvent.type(box, "are the tests green?{Enter}");
    expect(actions.sendBus).toHaveBeenCalledWith(self.id, true, bruno.id, "question", "are the tests green?");
    expect(actions.queuePrompt).not.toHaveBeenCalled();
  });

  it("mentions inside a message forward the cleaned text and queue it with the note", async () => {
    const { box } = show();
    await userEvent.type(box, "please ask @carla");
    await userEvent.click(screen.getByRole("option", { name: /Carla Souza/ }));
    expect(box.value).toBe("please ask @Carla Souza ");
    await userEvent.type(box, "to review{Enter}");
    const cleaned = "please ask Carla Souza to review";
    expect(actions.sendBus).toHaveBeenCalledWith(self.id, true, carla.id, "task", cleaned);
    expect(actions.queuePrompt).toHaveBeenCalledWith(
      self.id,
      expect.stringMatching(/^please ask Carla Souza to review\n\n\[Context: Carla Souza — these are other AGENTS/),
      { displayText: cleaned },
    );
  });

  it("Escape closes the mention popup without sending", async () => {
    const { box } = show();
    await userEvent.type(box, "@br");
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(box.value).toBe("@br");
  });

  it("a blank direct address is an ordinary prompt", async () => {
    const { box } = show();
    fireEvent.change(box, { target: { value: "@ : do this" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(actions.sendBus).not.toHaveBeenCalled();
    expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "@ : do this");
  });

  it("attaches through the dialog without duplicates, removes a chip, and sends attachments alone", async () => {
    const answers: unknown[] = [["/w/a.txt", "/w/b.md"], "/w/a.txt", null];
    commandHandlers.set("plugin:dialog|open", () => answers.shift());
    show();
    const attach = screen.getByRole("button", { name: "Attach files" });
    for (let i = 0; i < 3; i++) await userEvent.click(attach);
    await waitFor(() => expect(screen.getByTitle("/w/b.md")).toBeInTheDocument());
    expect(hostCalls().filter(([c]) => c === "plugin:dialog|open")[0][1]).toEqual({ multiple: true, title: "Attach files" });
    expect(screen.getAllByTitle(/^\/w\//).map((e) => e.getAttribute("title"))).toEqual(["/w/a.txt", "/w/b.md"]);

    await userEvent.click(within(screen.getByTitle("/w/a.txt")).getByRole("button"));
    await userEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "", { attachments: ["/w/b.md"] });
    expect(screen.queryByTitle("/w/b.md")).toBeNull();
  });

  it("a direct address carries its attachments in the body", async () => {
    commandHandlers.set("plugin:dialog|open", () => ["/w/x.md", "/w/y.md"]);
    const { box } = show();
    await userEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await waitFor(() => expect(screen.getByTitle("/w/y.md")).toBeInTheDocument());
    fireEvent.change(box, { target: { value: "@Carla: check these" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(actions.sendBus).toHaveBeenCalledWith(self.id, true, carla.id, "task", "check these\n\nAttached files:\n/w/x.md\n/w/y.md");
    expect(actions.queuePrompt).not.toHaveBeenCalled();
  });

  it("drops: file URIs attach as they are, plain files are uploaded, other drags are ignored", async () => {
    const uploads: Record<string, unknown>[] = [];
    commandHandlers.set("save_upload", (args) => {
      uploads.push(args);
      if (args.name === "bad.bin") throw "disk full";
      return `/tmp/nalvo-uploads/${String(args.name)}`;
    });
    show();
    const list = screen.getByTestId("chat-list");
    const drop = (types: string[], uri: string, files: File[]) => {
      const dataTransfer = { types, files, getData: (t: string) => (t === "text/uri-list" ? uri : "") };
      const over = fireEvent.dragOver(list, { dataTransfer });
      fireEvent.drop(list, { dataTransfer });
      return over;
    };

    expect(drop(["text/nalvo-agent"], "", [])).toBe(true); // not cancelled: left to others
    expect(drop(["text/uri-list"], "file:///home/u/My%20Doc.pdf\r\nfile:///home/u/My%20Doc.pdf\n", [])).toBe(false);
    // Over the upload bound: left out before it is read (its size is known).
    const huge = hugeFile();
    const readHuge = vi.spyOn(huge, "arrayBuffer");
    drop(["Files"], "", [huge, new File(["hi"], "note.txt"), new File(["x"], "bad.bin")]);

    await waitFor(() => expect(screen.getByTitle("/tmp/nalvo-uploads/note.txt")).toBeInTheDocument());
    // Each file attaches as soon as it is saved; the one after it is still on its way.
    await waitFor(() => expect(screen.getByTitle("bad.bin was not attached: disk full")).toBeInTheDocument());
    expect(screen.getAllByTitle(/\//).map((e) => e.getAttribute("title"))).toEqual([
      "/home/u/My Doc.pdf",
      "/tmp/nalvo-uploads/note.txt",
    ]);
    expect(uploads).toEqual([
      { name: "note.txt", b64: "aGk=" },
      { name: "bad.bin", b64: "eA==" },
    ]);
    expect(readHuge).not.toHaveBeenCalled();
  });
});

describe("dropped files while they attach", () => {
  /** save_upload answered by the test: each call waits until `answer` settles it. */
  function heldUploads() {
    const calls: { name: string; b64: string; settle: (outcome: { path?: string; error?: string }) => void }[] = [];
    commandHandlers.set(
      "save_upload",
      (args) =>
        new Promise((resolve, reject) => {
          calls.push({
            name: String(args.name),
            b64: String(args.b64),
            settle: ({ path, error }) => (error !== undefined ? reject(error) : resolve(path)),
          });
        }),
    );
    /** Settles the upload of `name` once it has been called. */
    const answer = async (name: string, outcome: { path?: string; error?: string }) => {
      await waitFor(() => expect(calls.map((c) => c.name)).toContain(name));
      act(() => calls.find((c) => c.name === name)!.settle(outcome));
    };
    return { calls, answer };
  }

  function dropFiles(files: File[]) {
    const dataTransfer = { types: ["Files"], files, getData: () => "" };
    fireEvent.drop(screen.getByTestId("chat-list"), { dataTransfer });
  }

  const chip = (name: string) => screen.getByText(name).closest("[data-upload]") as HTMLElement;
  const saved = (name: string) => `/tmp/nalvo-uploads/0a1b2c3d-${name}`;
  const sendButton = () => screen.getByRole("button", { name: "Send" });

  it("shows a dropped file as attaching at once, then attached; one removed meanwhile never attaches", async () => {
    const { calls, answer } = heldUploads();
    show();
    dropFiles([new File(["hi"], "note.txt"), new File(["yo"], "other.txt")]);

    // Before anything was read: both there, attaching, and the send button counts them.
    expect(chip("note.txt")).toHaveAttribute("data-upload", "attaching");
    expect(chip("note.txt")).toHaveTextContent("Attaching");
    expect(chip("other.txt")).toHaveAttribute("data-upload", "attaching");
    expect(sendButton()).toBeEnabled();

    await userEvent.click(within(chip("other.txt")).getByRole("button"));
    expect(screen.queryByText("other.txt")).toBeNull();

    await answer("note.txt", { path: saved("note.txt") });
    // Saved: named as the message will show it, by its saved copy.
    await waitFor(() => expect(screen.getByTitle(saved("note.txt"))).toHaveAttribute("data-upload", "attached"));
    expect(screen.getByTitle(saved("note.txt"))).toHaveTextContent("0a1b2c3d-note.txt");
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.map((c) => [c.name, c.b64])).toEqual([["note.txt", "aGk="]]);
    expect(screen.queryByText("other.txt")).toBeNull();
  });

  it("Enter right after a drop queues one prompt, carrying the file once it is saved; later messages keep their turn", async () => {
    const { answer } = heldUploads();
    const { box } = show();
    dropFiles([new File(["hi"], "note.txt")]);
    fireEvent.change(box, { target: { value: "look at this" } });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.change(box, { target: { value: "and then this" } });
    fireEvent.keyDown(box, { key: "Enter" });

    // Nothing left without the file: both wait, shown in the chat, and the composer is free.
    expect(actions.queuePrompt).not.toHaveBeenCalled();
    expect(box.value).toBe("");
    const waiting = screen.getAllByTestId("waiting-send");
    expect(waiting.map((w) => w.textContent)).toEqual([
      expect.stringContaining("look at this"),
      expect.stringContaining("and then this"),
    ]);
    expect(within(waiting[0]).getByText("note.txt").closest("[data-upload]")).toHaveAttribute("data-upload", "attaching");
    expect(screen.queryAllByTestId("composer-attachments")).toHaveLength(0);

    await answer("note.txt", { path: saved("note.txt") });
    await waitFor(() => expect(actions.queuePrompt).toHaveBeenCalledTimes(2));
    expect(actions.queuePrompt.mock.calls).toEqual([
      [self.id, "look at this", { attachments: [saved("note.txt")] }],
      [self.id, "and then this"],
    ]);
    expect(screen.queryAllByTestId("waiting-send")).toHaveLength(0);
  });

  it("an empty draft with only attaching files sends them once saved", async () => {
    const { answer } = heldUploads();
    show();
    dropFiles([new File(["hi"], "note.txt")]);
    await userEvent.click(sendButton());
    await answer("note.txt", { path: saved("note.txt") });
    await waitFor(() => expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "", { attachments: [saved("note.txt")] }));
  });

  it("a failed upload is shown with the host's text and can be removed; a message waiting for it goes with the others", async () => {
    const { calls, answer } = heldUploads();
    const { box } = show();
    dropFiles([new File(["ok"], "good.txt"), new File(["x"], "bad.bin")]);
    fireEvent.change(box, { target: { value: "both" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await answer("good.txt", { path: saved("good.txt") });
    await answer("bad.bin", { error: "disk full" });

    await waitFor(() => expect(actions.queuePrompt).toHaveBeenCalledTimes(1));
    expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, "both", { attachments: [saved("good.txt")] });
    expect(useAppStore.getState().messages[self.id]).toEqual([
      expect.objectContaining({ role: "system", text: "bad.bin was not attached: disk full" }),
    ]);

    // Dropped again and left in the composer: shown as failed, the host's text as its tooltip.
    const huge = hugeFile();
    dropFiles([new File(["x"], "bad.bin"), huge]);
    expect(chip("huge.bin")).toHaveAttribute("data-upload", "failed");
    expect(chip("huge.bin").getAttribute("title")).toMatch(/^huge\.bin was not attached: larger than 64 MiB/);
    await waitFor(() => expect(calls.filter((c) => c.name === "bad.bin")).toHaveLength(2));
    act(() => calls[calls.length - 1].settle({ error: "disk full" }));
    await waitFor(() => expect(chip("bad.bin")).toHaveAttribute("data-upload", "failed"));
    expect(chip("bad.bin")).toHaveAttribute("title", "bad.bin was not attached: disk full");
    expect(chip("bad.bin")).toHaveTextContent("Not attached");
    await userEvent.click(within(chip("bad.bin")).getByRole("button"));
    await userEvent.click(within(chip("huge.bin")).getByRole("button"));
    expect(screen.queryAllByTestId("composer-attachments")).toHaveLength(0);
    expect(actions.queuePrompt).toHaveBeenCalledTimes(1);
  });

  const notAttached = {
    huge: "huge.bin was not attached: larger than 64 MiB, the most an upload may hold",
    bad: "bad.bin was not attached: disk full",
  };
  const notices = () => (useAppStore.getState().messages[self.id] ?? []).map((m) => ("text" in m ? m.text : ""));

  /** Drops good.txt (saved), bad.bin (its saving fails) and huge.bin (over the bound) and waits until none attaches. */
  async function dropOneGoodTwoFailed() {
    const { answer } = heldUploads();
    const huge = hugeFile();
    dropFiles([new File(["ok"], "good.txt"), new File(["x"], "bad.bin"), huge]);
    await answer("good.txt", { path: saved("good.txt") });
    await answer("bad.bin", { error: "disk full" });
    await waitFor(() => expect(chip("bad.bin")).toHaveAttribute("data-upload", "failed"));
    return { answer };
  }

  it.each<[string, string, () => void]>([
    ["an ordinary prompt", "look", () => {
      expect(actions.queuePrompt.mock.calls).toEqual([[self.id, "look", { attachments: [saved("good.txt")] }]]);
    }],
    ["a prompt with a mention", "ask @Bruno Costa, please", () => {
      expect(actions.sendBus).toHaveBeenCalledWith(self.id, true, bruno.id, "task", "ask Bruno Costa, please");
      expect(actions.queuePrompt).toHaveBeenCalledWith(self.id, expect.stringContaining("please\n\n[Context: Bruno Costa"), {
        displayText: "ask Bruno Costa, please",
        attachments: [saved("good.txt")],
      });
    }],
    ["a direct address to another agent", "@Carla: check it", () => {
      expect(actions.sendBus.mock.calls).toEqual([
        [self.id, true, carla.id, "task", `check it\n\nAttached files:\n${saved("good.txt")}`],
      ]);
      expect(actions.queuePrompt).not.toHaveBeenCalled();
    }],
  ])("files that failed before %s was sent are told in the chat, and it goes with the others", async (_case, text, went) => {
    const { box } = show();
    await dropOneGoodTwoFailed();
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: "Enter" });
    went();
    expect(notices()).toEqual([notAttached.bad, notAttached.huge]);
    expect(screen.queryAllByTestId("composer-attachments")).toHaveLength(0);
  });

  it("files that failed before a message waiting behind another are told when it goes", async () => {
    const { answer } = heldUploads();
    const { box } = show();
    dropFiles([new File(["a"], "first.txt")]);
    fireEvent.change(box, { target: { value: "first" } });
    fireEvent.keyDown(box, { key: "Enter" });
    const huge = hugeFile();
    dropFiles([huge]);
    fireEvent.change(box, { target: { value: "second" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(screen.getAllByTestId("waiting-send")).toHaveLength(2);
    expect(notices()).toEqual([]);

    await answer("first.txt", { path: saved("first.txt") });
    await waitFor(() => expect(actions.queuePrompt).toHaveBeenCalledTimes(2));
    expect(actions.queuePrompt.mock.calls).toEqual([
      [self.id, "first", { attachments: [saved("first.txt")] }],
      [self.id, "second"],
    ]);
    expect(notices()).toEqual([notAttached.huge]);
  });

  it("a message of failed files alone sends nothing, and the chat says why", async () => {
    show();
    await dropOneGoodTwoFailed();
    await userEvent.click(within(chip("0a1b2c3d-good.txt")).getByRole("button"));
    expect(sendButton()).toBeEnabled();
    await userEvent.click(sendButton());
    expect(notices()).toEqual([notAttached.bad, notAttached.huge]);
    expect(actions.queuePrompt).not.toHaveBeenCalled();
    expect(actions.sendBus).not.toHaveBeenCalled();
    expect(screen.queryAllByTestId("composer-attachments")).toHaveLength(0);
    expect(sendButton()).toBeDisabled();
  });

  it("a waiting message cancelled is never sent, and its file is not read", async () => {
    const { calls, answer } = heldUploads();
    const { box } = show();
    dropFiles([new File(["a"], "first.txt"), new File(["b"], "second.txt")]);
    fireEvent.change(box, { target: { value: "never mind" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await userEvent.click(within(screen.getByTestId("waiting-send")).getByRole("button", { name: "Cancel" }));
    expect(screen.queryAllByTestId("waiting-send")).toHaveLength(0);
    await answer("first.txt", { path: saved("first.txt") });
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.map((c) => c.name)).toEqual(["first.txt"]);
    expect(actions.queuePrompt).not.toHaveBeenCalled();
  });
});

describe("dictation", () => {
  function fakeRecorder(opts: { startError?: Error } = {}) {
    const start = vi.spyOn(AudioRecorder.prototype, "start").mockImplementation(async () => {
      if (opts.startError) throw opts.startError;
    });
    const stop = vi.spyOn(AudioRecorder.prototype, "stop").mockReturnValue("UklGRg==");
    const discard = vi.spyOn(AudioRecorder.prototype, "discard").mockImplementation(() => undefined);
    return { start, stop, discard };
  }

  it("records, transcribes and appends the transcript to the trimmed draft", async () => {
    const rec = fakeRecorder();
    commandHandlers.set("transcribe_audio", () => "and run the tests");
    const { box } = show();
    fireEvent.change(box, { target: { value: "  fix it  " } });
    await userEvent.click(screen.getByRole("button", { name: "Dictate (local Whisper)" }));
    const recording = screen.getByRole("button", { name: "Recording — click to stop and transcribe" });
    await userEvent.click(recording);
    await waitFor(() => expect(box.value).toBe("fix it and run the tests"));
    expect(rec.stop).toHaveBeenCalledTimes(1);
    expect(hostCalls()).toContainEqual(["transcribe_audio", { wavB64: "UklGRg==" }]);
    expect(screen.getByRole("button", { name: "Dictate (local Whisper)" })).toBeEnabled();
  });

  it.each<[string, { startError?: Error }, () => unknown]>([
    ["the microphone is refused", { startError: new Error("Permission denied") }, () => "unused"],
    ["transcription fails", {}, () => {
      throw "whisper-cli not found";
    }],
  ])("reports in the chat when %s", async (_case, opts, transcribe) => {
    fakeRecorder(opts);
    commandHandlers.set("transcribe_audio", transcribe);
    show();
    await userEvent.click(screen.getByRole("button", { name: "Dictate (local Whisper)" }));
    if (!opts.startError) await userEvent.click(screen.getByRole("button", { name: /Recording/ }));
    await waitFor(() => expect(useAppStore.getState().messages[self.id]).toHaveLength(1));
    const notice = useAppStore.getState().messages[self.id][0];
    expect(notice).toMatchObject({
      type: "message",
      role: "system",
      text: opts.startError ? "Transcription failed: Permission denied" : "Transcription failed: whisper-cli not found",
    });
    expect(screen.getByRole("button", { name: "Dictate (local Whisper)" })).toBeEnabled();
  });

  it("opens the microphone once for a double click while it opens, and gives all of it back", async () => {
    const grants: (() => void)[] = [];
    const tracks: { stop: ReturnType<typeof vi.fn> }[] = [];
    const getUserMedia = vi.fn(
      () =>
        new Promise<MediaStream>((resolve) => {
          const track = { stop: vi.fn() };
          tracks.push(track);
          grants.push(() => resolve({ getTracks: () => [track] } as unknown as MediaStream));
        }),
    );
    const contexts: { close: ReturnType<typeof vi.fn> }[] = [];
    class FakeAudioContext {
      sampleRate = 48_000;
      destination = {};
      close = vi.fn(async () => undefined);
      constructor() {
        contexts.push(this);
      }
      createMediaStreamSource = () => ({ connect: vi.fn(), disconnect: vi.fn() });
      createScriptProcessor = () => ({ connect: vi.fn(), disconnect: vi.fn(), onaudioprocess: null });
    }
    vi.stubGlobal("AudioContext", FakeAudioContext);
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });
    commandHandlers.set("transcribe_audio", () => "");
    try {
      show();
      const mic = screen.getByRole("button", { name: "Dictate (local Whisper)" });
      await userEvent.dblClick(mic);
      expect(mic).toBeDisabled();
      act(() => grants.forEach((grant) => grant()));
      await userEvent.click(await screen.findByRole("button", { name: /Recording/ }));
      await waitFor(() => expect(screen.getByRole("button", { name: "Dictate (local Whisper)" })).toBeEnabled());
      expect(getUserMedia).toHaveBeenCalledTimes(1);
      expect(tracks.map((t) => t.stop.mock.calls.length)).toEqual([1]);
      expect(contexts.map((c) => c.close.mock.calls.length)).toEqual([1]);
    } finally {
      Reflect.deleteProperty(navigator, "mediaDevices");
      vi.unstubAllGlobals();
    }
  });

  it("leaving the chat while recording releases the microphone", async () => {
    const rec = fakeRecorder();
    const { unmount } = show();
    await userEvent.click(screen.getByRole("button", { name: "Dictate (local Whisper)" }));
    expect(screen.getByRole("button", { name: /Recording/ })).toBeInTheDocument();
    unmount();
    expect(rec.discard).toHaveBeenCalledTimes(1);
    expect(rec.stop).not.toHaveBeenCalled();
  });
});

describe("long and streaming chats", () => {
  it("draws only the rows near the viewport, in store order, and finds far ones again", async () => {
    const many: ChatItem[] = Array.from({ length: 5000 }, (_, i) =>
      i === 1 ? { type: "message", id: "th", role: "thought", text: "early reasoning" } : item(`i${i}`, `reply ${i}`),
    );
    useAppStore.setState({ messages: { [self.id]: many } });
    const { container } = show(self, { viewportHeight: 400, rowHeight: 40 });
    const list = screen.getByTestId("chat-list");
    // The browser's sizes for these rows; it scrolls and then tells the page so.
    sizeList(list, 5000);
    list.scrollTo = ((options: ScrollToOptions) => {
      list.scrollTop = options.top ?? list.scrollTop;
      fireEvent.scroll(list);
    }) as typeof list.scrollTo;
    const drawn = () => Array.from(container.querySelectorAll("[data-chat-item]")).map((e) => e.getAttribute("data-chat-item"));
    const indexes = () => drawn().map((id) => many.findIndex((m) => m.id === id));
    const contiguous = (xs: number[]) => xs.every((x, k) => k === 0 || x === xs[k - 1] + 1);

    // A chat opens at its end.
    await waitFor(() => expect(drawn()).toContain("i4999"));
    expect(drawn().length).toBeLessThan(40);
    expect(contiguous(indexes())).toBe(true);

    // Scrolled to the top: the first rows, and a thought opened there stays
    // open after its row has left the document and come back.
    act(() => list.scrollTo({ top: 0 }));
    await waitFor(() => expect(drawn()).toContain("th"));
    expect(drawn().length).toBeLessThan(40);
    expect(contiguous(indexes())).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: /Thought/ }));
    act(() => list.scrollTo({ top: 100_000 }));
    await waitFor(() => expect(drawn()).not.toContain("th"));
    act(() => list.scrollTo({ top: 0 }));
    await waitFor(() => expect(screen.getByText("early reasoning")).toBeInTheDocument());

    // A jump to an item far off screen draws it, centres it and flashes it.
    act(() => list.scrollTo({ top: 0 }));
    const reveal = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    act(() => void window.dispatchEvent(new CustomEvent(WINDOW_EVENTS.scrollToItem, { detail: { itemId: "i2500" } })));
    await waitFor(() => expect(container.querySelector('[data-chat-item="i2500"]')).toHaveClass("anchor-flash"));
    expect(reveal).toHaveBeenCalledWith({ behavior: "smooth", block: "center" });
  });

  it("draws a short chat whole ahead of time once the list is quiet, and a long one never", async () => {
    const chat = (prefix: string, length: number) => Array.from({ length }, (_, i) => item(`${prefix}${i}`, `reply ${i}`));
    const long = DRAWN_WHOLE_ROWS + 1;
    useAppStore.setState({ messages: { [self.id]: chat("a", 50), [bruno.id]: chat("b", long) } });
    const { container, open } = switchable();
    const list = screen.getByTestId("chat-list");
    sizeList(list, 50);
    const drawn = () => container.querySelectorAll("[data-chat-item]").length;

    // It opens with the rows near its end, and has all of them once quiet.
    await waitFor(() => expect(container.querySelector('[data-chat-item="a49"]')).not.toBeNull());
    expect(drawn()).toBeLessThan(25);
    await waitFor(() => expect(drawn()).toBe(50), { timeout: 20000 });

    // Scrolling through it then creates no row and draws none again.
    const first = container.querySelector('[data-chat-item="a0"]');
    const drawnBefore = rowsDrawn.length;
    for (const top of [0, 1300, 50 * 52, 0]) {
      list.scrollTop = top;
      fireEvent.scroll(list);
    }
    expect(drawn()).toBe(50);
    expect(container.querySelector('[data-chat-item="a0"]')).toBe(first);
    expect(rowsDrawn.length).toBe(drawnBefore);

    // A longer chat opens with only the rows near its end, and keeps to them.
    open(bruno);
    sizeList(list, long);
    await waitFor(() => expect(container.querySelector(`[data-chat-item="b${long - 1}"]`)).not.toBeNull());
    expect(drawn()).toBeLessThan(25);
    await new Promise((r) => setTimeout(r, 1000));
    expect(drawn()).toBeLessThan(25);
  });

  it("opens another chat at its end, whatever the place the previous one was scrolled to", async () => {
    const chat = (prefix: string) => Array.from({ length: 500 }, (_, i) => item(`${prefix}${i}`, `reply ${i}`));
    useAppStore.setState({ messages: { [self.id]: chat("a"), [bruno.id]: chat("b") } });
    const { container, open } = switchable();
    const list = screen.getByTestId("chat-list");
    sizeList(list, 500);
    await waitFor(() => expect(container.querySelector('[data-chat-item="a499"]')).not.toBeNull());
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(container.querySelector('[data-chat-item="a0"]')).not.toBeNull());

    open(bruno);
    sizeList(screen.getByTestId("chat-list"), 500);
    await waitFor(() => expect(container.querySelector('[data-chat-item="b499"]')).not.toBeNull());
    expect(container.querySelector('[data-chat-item="b0"]')).toBeNull();
  });

  it("keeps earlier rows as they are while the last reply streams, across block boundaries", async () => {
    const many: ChatItem[] = Array.from({ length: 120 }, (_, i) =>
      i === 3 ? { type: "message", id: "th", role: "thought", text: "hidden reasoning" } : item(`i${i}`, `reply ${i}`),
    );
    useAppStore.setState({ messages: { [self.id]: many } });
    const { container } = show();
    expect(container.querySelectorAll("[data-chat-item]")).toHaveLength(120);
    await userEvent.click(screen.getByRole("button", { name: /Thought/ }));
    const early = container.querySelector('[data-chat-item="i50"]');

    const last = many[119] as ChatItem & { text: string };
    act(() => useAppStore.setState({ messages: { [self.id]: [...many.slice(0, -1), { ...last, text: "reply 119 grows" }, item("new", "next")] } }));

    expect(container.querySelector('[data-chat-item="i50"]')).toBe(early);
    expect(screen.getByText("hidden reasoning")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByText("reply 119 grows")).toBeInTheDocument());
    expect(container.querySelectorAll("[data-chat-item]")).toHaveLength(121);
  });

  it("draws no row for a keystroke in the composer, and only the changed row when a reply grows", async () => {
    const items = [item("i0", "first"), item("i1", "second"), item("i2", "third")];
    useAppStore.setState({ messages: { [self.id]: items } });
    const { box } = show();
    expect(rowsDrawn.slice(-3)).toEqual(["i0", "i1", "i2"]);
    rowsDrawn.length = 0;

    await userEvent.type(box, "typing while it streams");
    expect(box.value).toBe("typing while it streams");
    expect(rowsDrawn).toEqual([]);

    act(() => useAppStore.setState({ messages: { [self.id]: [...items.slice(0, 2), item("i2", "third, longer")] } }));
    await waitFor(() => expect(screen.getByText("third, longer")).toBeInTheDocument());
    expect(new Set(rowsDrawn)).toEqual(new Set(["i2"]));
  });

  it("draws no row again when a turn starts or ends: only a running call's spinner starts and stops", () => {
    const call = (id: string, status: string): ChatItem => ({ type: "tool_call", id, toolCallId: id, title: "make", kind: "execute", status });
    const items = [item("i0", "first"), call("t-done", "completed"), call("t-run", "in_progress"), call("t-odd", "cancelled")];
    useAppStore.setState({ messages: { [self.id]: items } });
    const { container, rerender } = show();
    const spinning = () => Array.from(container.querySelectorAll("[data-chat-item]:has(.animate-spin)"), (r) => r.getAttribute("data-chat-item"));
    expect(spinning()).toEqual([]);
    rowsDrawn.length = 0;

    const view = (agent: AgentRecord) => (
      <FixedListLayoutContext.Provider value={ROOMY}>
        <ChatView agent={agent} />
      </FixedListLayoutContext.Provider>
    );
    for (const [status, spins] of [["thinking", ["t-run"]], ["running", ["t-run"]], ["done", []], ["running", ["t-run"]], ["error", []]] as const) {
      rerender(view({ ...self, status }));
      expect(spinning(), status).toEqual(spins);
    }
    expect(rowsDrawn).toEqual([]);
  });

  it("catches a fast-streaming reply up to its latest text", async () => {
    useAppStore.setState({ messages: { [self.id]: [item("s", "")] } });
    show();
    for (let i = 1; i <= 30; i++) {
      act(() => useAppStore.setState({ messages: { [self.id]: [item("s", `word `.repeat(i) + `n${i}`)] } }));
    }
    await waitFor(() => expect(screen.getByText(/n30$/)).toBeInTheDocument());
  });
});
