// How the chat copes with long conversations and fast streams: mounting a
// 5,000-item chat, and applying one streamed chunk to the reply at its end
// while the 5,000 items stay on screen (200 chunks a second leave 5 ms each).
// Run with React's production build, as the page ships:
//   NODE_ENV=production npx vitest bench --run bench/
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { bench, describe } from "vitest";
import type { ChatItem } from "@/store";
import { makeAgent, resetStore, useAppStore } from "@/views/chat/test-support/kit";
import { ChatView } from "@/views/chat/ChatView";

const ITEMS = 5_000;
const agent = makeAgent({ name: "Bench", status: "running" });

function chat(n: number): ChatItem[] {
  const items: ChatItem[] = [];
  for (let i = 0; i < n; i++) {
    switch (i % 5) {
      case 0:
        items.push({ type: "message", id: `u${i}`, role: "user", text: `Please look at step ${i}`, mode: "build" });
        break;
      case 1:
        items.push({
          type: "message",
          id: `a${i}`,
          role: "assistant",
          text: `Done with **step ${i}**. See /w/proj/docs/step-${i}.md and [the log](https://example.com/${i}).\n\n- one\n- two`,
        });
        break;
      case 2:
        items.push({
          type: "tool_call",
          id: `t${i}`,
          title: "edit",
          kind: "edit",
          status: "completed",
          locations: [{ path: `/w/proj/src/file${i}.ts`, line: i }],
          content: [{ type: "diff", path: `/w/proj/src/file${i}.ts`, oldText: "a\nb\nc\nd\ne\nf\ng", newText: "a\nb\nc\nD\ne\nf\ng" }],
        });
        break;
      case 3:
        items.push({ type: "tool_call", id: `r${i}`, title: "bash", kind: "execute", status: "completed", rawInput: { command: "npm test" } });
        break;
      default:
        items.push({ type: "message", id: `h${i}`, role: "thought", text: "thinking about it" });
    }
  }
  items.push({ type: "message", id: "stream", role: "assistant", text: "" });
  return items;
}

await resetStore({ agents: [agent] });
const base = chat(ITEMS);

function mount(): Root {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  flushSync(() => root.render(<ChatView agent={agent} />));
  return root;
}

function appendChunk(chunk: string) {
  useAppStore.setState((s) => {
    const list = s.messages[agent.id];
    const last = list[list.length - 1] as ChatItem & { text: string };
    const next = list.slice(0, -1);
    next.push({ ...last, text: last.text + chunk });
    return { messages: { ...s.messages, [agent.id]: next } };
  });
}

/** Lets React finish deferred work (the reply's Markdown) before the next chunk. */
const settle = () => new Promise<void>((r) => setTimeout(r, 0));

let n = 0;
const nextChunk = () => {
  n += 1;
  return n % 20 === 0 ? "\n\n" : `word${n} `;
};

describe(`${ITEMS} chat items`, () => {
  bench(
    "mount the chat view",
    () => {
      useAppStore.setState({ messages: { [agent.id]: base } });
      const root = mount();
      root.unmount();
    },
    { iterations: 5, time: 0, warmupIterations: 1 },
  );

  let root: Root | null = null;
  const ready = () => {
    if (root) return;
    useAppStore.setState({ messages: { [agent.id]: base } });
    root = mount();
  };

  bench(
    "one streamed chunk, list update only",
    () => {
      flushSync(() => appendChunk(nextChunk()));
    },
    { iterations: 400, time: 0, warmupIterations: 20, setup: ready },
  );

  // A real stream: 200 chunks, one every 5 ms. The figure is the time until
  // the last chunk is on screen; about 1,000 ms means the view keeps up.
  bench(
    "200 chunks at 200/s, until the last is drawn",
    async () => {
      // A fresh reply each time, as a real answer would start.
      flushSync(() => {
        useAppStore.setState((st) => {
          const list = st.messages[agent.id].slice(0, -1);
          list.push({ type: "message", id: `stream${n}`, role: "assistant", text: "" });
          return { messages: { ...st.messages, [agent.id]: list } };
        });
      });
      const marker = `end${n}`;
      // Chunk i is due 5·i ms after the start; a late chunk goes out at once.
      const start = performance.now();
      for (let i = 1; i <= 200; i++) {
        const wait = start + 5 * i - performance.now();
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
        else await Promise.resolve();
        flushSync(() => appendChunk(i === 200 ? ` ${marker}` : nextChunk()));
      }
      while (!document.body.textContent?.includes(marker)) await settle();
    },
    { iterations: 3, time: 0, warmupIterations: 0, setup: ready },
  );

  bench(
    "one streamed chunk, including the reply's Markdown",
    async () => {
      flushSync(() => appendChunk(nextChunk()));
      await settle();
    },
    { iterations: 400, time: 0, warmupIterations: 20, setup: ready },
  );
});
