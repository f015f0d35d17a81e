import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type DragEvent, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { LoaderCircle, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import {
  useAppStore,
  type AgentRecord,
  type ChatItem,
  type MessageItem,
  type PendingPermission,
  type PlanEntry,
  type QueuedPrompt,
} from "@/store";
import { ChatItemView, ChatSettingsProvider } from "./ChatItemView";
import { AttachedFileChip } from "./AttachedFileChip";
import { cancelWaiting, useUploads, useWaitingSends, type WaitingSend } from "./uploads";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { useUserScrollInput } from "./userScroll";

const EMPTY_ITEMS: ChatItem[] = [];
const EMPTY_PLAN: PlanEntry[] = [];
const EMPTY_PERMISSIONS: PendingPermission[] = [];
const EMPTY_QUEUE: QueuedPrompt[] = [];

/** Distance from the end, in pixels, within which the list keeps following new content. */
export const STICK_THRESHOLD_PX = 60;
export const ANCHOR_FLASH_MS = 1600;
/** Rows drawn beyond each edge of the viewport, so a short scroll shows rows already laid out. */
const OVERSCAN_ROWS = 6;
/**
 * A chat of up to this many items is drawn whole, a few rows at a time while
 * the list is quiet. Creating a row's elements is most of what a scroll frame
 * costs beyond painting, so a short chat then scrolls like a static page; it
 * still opens with only the rows in view. Longer chats keep only the rows
 * near the view: drawing more of them would keep more memory after a long
 * scroll and make every change of the list render more rows.
 */
export const DRAWN_WHOLE_ROWS = 100;
const PREDRAW_STEP_ROWS = 4;
/** Quiet (no scroll, no change of the chat) before rows are drawn ahead, and between two steps. */
const PREDRAW_QUIET_MS = 200;
const PREDRAW_STEP_MS = 30;
/** Space between two rows and around the list's content, in pixels. */
const ROW_GAP_PX = 12;
const LIST_PADDING_PX = 16;
/** Frames a jump waits for a far row to be drawn before it gives up. */
const JUMP_WAIT_FRAMES = 30;

/**
 * Sizes for a page without layout (the page tests' document): the viewport's
 * height and every row's height. The real window measures both.
 */
export interface FixedListLayout {
  viewportHeight: number;
  rowHeight: number;
}

export const FixedListLayoutContext = createContext<FixedListLayout | null>(null);

/** Characters on one line of a reply at the list's widest; only used to guess a row's height before it is drawn. */
const CHARS_PER_LINE = 110;

function textLines(text: string): number {
  let lines = 0;
  for (const line of text.split("\n")) lines += Math.max(1, Math.ceil(line.length / CHARS_PER_LINE));
  return lines;
}

/**
 * A guess of a row's height before it is drawn. Rows are measured once drawn;
 * a close guess keeps the scroll bar steady and the first jump to the end short.
 */
function estimateRowHeight(item: ChatItem): number {
  if (item.type === "tool_call") {
    const content = Array.isArray(item.content) ? item.content : [];
    // A card with a diff starts open: its body is at most 16rem high.
    return content.some((b) => b?.type === "diff") ? 330 : 30;
  }
  const m = item as MessageItem;
  switch (m.role) {
    case "thought":
    case "info":
      return 22;
    case "task_done":
      return 26;
    case "user":
      return 24 + 20 * textLines(m.text);
    case "system":
      return 18 + 16 * textLines(m.text);
    case "bus":
      return 40 + 16 * textLines(m.text);
    default:
      return 12 + 25 * textLines(m.text);
  }
}

function rowElement(list: HTMLElement, itemId: string): HTMLElement | undefined {
  return Array.from(list.querySelectorAll<HTMLElement>("[data-chat-item]")).find(
    (node) => node.getAttribute("data-chat-item") === itemId,
  );
}

/**
 * Rows measured above the view change the list's height there, and the
 * virtualizer writes the list's position to keep what is shown in place. In
 * this browser a write stops a smooth scroll under way: a key's scroll (Page
 * Up, Home) ended after a few frames, Home about 3,500 px up a long chat. The
 * virtualizer holds its writes while the wheel turns and makes them once it
 * stops; a key's scroll gets the same hold by being told to it, while it
 * goes on, as wheel events that move nothing.
 */
function holdCorrections(list: HTMLElement) {
  if (typeof WheelEvent === "function") list.dispatchEvent(new WheelEvent("wheel", { deltaY: 0 }));
}

/**
 * A message sent while some of its files were still attaching, or behind one
 * that was: it goes once they are saved. Until then it can be cancelled, like
 * a queued prompt.
 */
function WaitingSendBubble({ entry }: { entry: WaitingSend }) {
  const { t } = useTranslation();
  const uploads = useUploads();
  const attaching = entry.attachments.some((ref) => "upload" in ref && uploads.get(ref.upload)?.status === "attaching");
  return (
    <PendingBubble testId="waiting-send" onCancel={() => cancelWaiting(entry.id)}>
      <div className="flex min-w-0 flex-col gap-1">
        {entry.text !== "" && <span className="whitespace-pre-wrap break-words">{entry.text}</span>}
        {entry.attachments.length > 0 && (
          <div className="flex flex-wrap gap-1">
            {entry.attachments.map((ref) => (
              <AttachedFileChip
                key={"path" in ref ? ref.path : ref.upload}
                attachment={ref}
                state={"upload" in ref ? uploads.get(ref.upload) : undefined}
              />
            ))}
          </div>
        )}
        <span className="text-[11px]">{attaching ? t("upload.waiting") : t("upload.waiting_turn")}</span>
      </div>
    </PendingBubble>
  );
}

/** A message not in the chat yet (queued, or waiting for its files): a dashed bubble that can be cancelled. */
function PendingBubble({ testId, onCancel, children }: { testId: string; onCancel: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="flex justify-end" data-testid={testId}>
      <div className="flex max-w-[80%] items-start gap-2 rounded-2xl border border-dashed border-border px-3.5 py-2 text-sm text-muted-foreground">
        {children}
        <Button
          type="button"
          variant="plain"
          size="icon-xs"
          title={t("common.cancel")}
          aria-label={t("common.cancel")}
          onClick={onCancel}
          className="shrink-0"
        >
          <X className="size-3.5" aria-hidden />
        </Button>
      </div>
    </div>
  );
}

export interface MessageListProps {
  agent: AgentRecord;
  listRef: RefObject<HTMLDivElement | null>;
  stickRef: RefObject<boolean>;
  onDragOver: (e: DragEvent) => void;
  onDrop: (e: DragEvent) => void;
}

/**
 * The scrolling conversation. Only the rows near the viewport exist in the
 * document; the others are space of their measured (or guessed) height, so a
 * chat of thousands of items opens and scrolls like a short one. It alone
 * follows the chat's items, so a streamed chunk redraws this list (and the
 * one row it extends), not the composer.
 */
export const MessageList = memo(function MessageList({ agent, listRef, stickRef, onDragOver, onDrop }: MessageListProps) {
  const { t } = useTranslation();
  const items = useAppStore((s) => s.messages[agent.id] ?? EMPTY_ITEMS);
  const plan = useAppStore((s) => s.plans[agent.id] ?? EMPTY_PLAN);
  const firstPermission = useAppStore((s) => (s.permissions[agent.id] ?? EMPTY_PERMISSIONS)[0]);
  const queued = useAppStore((s) => s.queued[agent.id] ?? EMPTY_QUEUE);
  const waiting = useWaitingSends(agent.id);
  const fixed = useContext(FixedListLayoutContext);
  const itemsRef = useRef(items);
  itemsRef.current = items;

  // Only the user's own scroll stops the list following its end. The browser
  // moves the list too: when what lies below the view goes (the thinking row
  // giving way to a reply) or the view gets taller (the composer's file chips
  // leaving, the permission bar going), it pulls the list up to keep the view
  // inside the content, and the content may grow again before the list hears
  // of that; measured then, the end looks far although the user never
  // scrolled. So a follow that finds the list away from where it put it
  // takes that for the user's scroll only while the user's input can be
  // scrolling the list (`useUserScrollInput`); otherwise it just follows. A
  // scroll event is judged whatever made it (a script scrolls as the user
  // does), by how far the list went up from where it put itself less what a
  // taller view explains; content that came with the browser's pull has been
  // followed by the time the event is told.
  const userInput = useUserScrollInput(listRef, { onKeyScroll: holdCorrections });
  const endTopRef = useRef(Number.NaN);
  const endViewRef = useRef(0);
  /** How far someone's scroll took the list up from its end. */
  const movedFromEnd = useCallback((el: HTMLDivElement) => {
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    const endTop = endTopRef.current;
    // Below where it put itself (or put nowhere yet): content came under it since.
    if (Number.isNaN(endTop) || el.scrollTop > endTop) return gap;
    return Math.min(gap, endTop - el.scrollTop - Math.max(0, el.clientHeight - endViewRef.current));
  }, []);
  const judgeScroll = useCallback(
    (el: HTMLDivElement) => {
      stickRef.current = movedFromEnd(el) < STICK_THRESHOLD_PX;
      if (!stickRef.current) endTopRef.current = Number.NaN;
    },
    [stickRef, movedFromEnd],
  );
  const followEnd = useCallback(
    (el: HTMLDivElement) => {
      // The user's scroll is told a frame late, and goes on over several
      // frames (a smooth scroll, a thumb dragged): whatever follows the end
      // meanwhile (a chunk, a row measured) must not undo it, nor even set
      // the position, which stops a smooth scroll that has only just begun
      // (a loaded machine draws its first step a pixel or two from the end).
      // Once the input is over, the end is followed if the user stayed near it.
      if (userInput.active()) {
        if (Math.abs(el.scrollTop - endTopRef.current) > 1) judgeScroll(el);
        if (stickRef.current) userInput.afterInput(() => stickRef.current && followEnd(el));
        return;
      }
      endViewRef.current = el.clientHeight;
      el.scrollTop = el.scrollHeight;
      endTopRef.current = el.scrollTop;
    },
    [stickRef, userInput, judgeScroll],
  );

  // Rows drawn ahead belong to the chat they were drawn for: another chat opens with none.
  const [predraw, setPredraw] = useState({ agentId: agent.id, rows: 0 });
  const drawnWhole = items.length <= DRAWN_WHOLE_ROWS;
  const predrawn = predraw.agentId === agent.id && drawnWhole ? predraw.rows : 0;
  const lastActivityRef = useRef(0);

  // The list stays while the chat it shows changes. A chat opens at its end,
  // wherever the previous one was scrolled to.
  const shownAgentRef = useRef(agent.id);
  useLayoutEffect(() => {
    if (shownAgentRef.current === agent.id) return;
    shownAgentRef.current = agent.id;
    stickRef.current = true;
    endTopRef.current = Number.NaN;
    const el = listRef.current;
    if (el) followEnd(el);
  }, [agent.id, listRef, stickRef, followEnd]);

  const followedSizeRef = useRef(0);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => listRef.current,
    getItemKey: (index) => itemsRef.current[index].id,
    estimateSize: (index) => fixed?.rowHeight ?? estimateRowHeight(itemsRef.current[index]),
    overscan: OVERSCAN_ROWS + predrawn,
    gap: ROW_GAP_PX,
    paddingStart: LIST_PADDING_PX,
    // A chat opens at its end.
    initialOffset: () => Number.MAX_SAFE_INTEGER,
    // A row's measured height and the places of the rows after it are
    // written to the document as soon as the row is measured, before the
    // frame is painted, and the end is followed in that same frame. Through
    // a render of the list they would land a frame later, and without
    // compositor layers every frame that moves the list repaints all of it.
    directDomUpdates: true,
    directDomUpdatesMode: "position",
    onChange: (instance) => {
      const size = instance.getTotalSize();
      if (size === followedSizeRef.current) return;
      followedSizeRef.current = size;
      const el = listRef.current;
      if (el && stickRef.current) followEnd(el);
    },
    ...(fixed && {
      observeElementRect: (_instance, onRect) => onRect({ width: 800, height: fixed.viewportHeight }),
      measureElement: () => fixed.rowHeight,
    }),
  });

  // Follow new content while the user is at the end of the list. A change of
  // the list is activity: rows are drawn ahead only once it is quiet.
  useEffect(() => {
    lastActivityRef.current = performance.now();
    if (!stickRef.current) return;
    const frame = requestAnimationFrame(() => {
      const el = listRef.current;
      if (el && stickRef.current) followEnd(el);
    });
    return () => cancelAnimationFrame(frame);
  }, [items, plan, firstPermission, queued, waiting, listRef, stickRef, followEnd]);

  const rows = virtualizer.getVirtualItems();
  const everyRowDrawn = rows.length >= items.length;
  useEffect(() => {
    if (!drawnWhole || everyRowDrawn) return;
    const agentId = agent.id;
    let timer: ReturnType<typeof setTimeout>;
    const step = () => {
      const busy = PREDRAW_QUIET_MS - (performance.now() - lastActivityRef.current);
      if (busy > 0) {
        timer = setTimeout(step, busy);
        return;
      }
      setPredraw((p) => ({
        agentId,
        rows: Math.min(DRAWN_WHOLE_ROWS, (p.agentId === agentId ? p.rows : 0) + PREDRAW_STEP_ROWS),
      }));
    };
    timer = setTimeout(step, predrawn === 0 ? PREDRAW_QUIET_MS : PREDRAW_STEP_MS);
    return () => clearTimeout(timer);
  }, [agent.id, predrawn, drawnWhole, everyRowDrawn]);

  // Heights also change after the change that caused them has been followed:
  // rows get their measured height, a reply's Markdown is drawn a little
  // later, a card opens on its diff, and the list itself gets shorter or
  // taller when the permission bar, the plan bar or the composer below or
  // above it come, go or grow. A resize is seen after layout and before the
  // frame is painted, so the end stays in view in every frame.
  const contentRef = useRef<HTMLDivElement>(null);
  const emptyChat = items.length === 0 && queued.length === 0 && waiting.length === 0 && agent.status !== "thinking";
  useEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stickRef.current) followEnd(list);
    });
    observer.observe(list);
    if (contentRef.current) observer.observe(contentRef.current);
    return () => observer.disconnect();
  }, [listRef, stickRef, followEnd, emptyChat]);

  // Jumps from the plan lists to the item where a task happened.
  const scrollToIndex = virtualizer.scrollToIndex;
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    let frame = 0;
    const reveal = (el: HTMLElement) => {
      if (typeof el.scrollIntoView === "function") el.scrollIntoView({ behavior: "smooth", block: "center" });
      el.classList.add("anchor-flash");
      const timer = setTimeout(() => {
        el.classList.remove("anchor-flash");
        timers.delete(timer);
      }, ANCHOR_FLASH_MS);
      timers.add(timer);
    };
    const onJump = (e: Event) => {
      const itemId = (e as CustomEvent<{ itemId?: unknown }>).detail?.itemId;
      const list = listRef.current;
      if (typeof itemId !== "string" || itemId === "" || !list) return;
      const index = itemsRef.current.findIndex((item) => item.id === itemId);
      if (index < 0) return;
      stickRef.current = false;
      endTopRef.current = Number.NaN;
      cancelAnimationFrame(frame);
      const drawn = rowElement(list, itemId);
      if (drawn) {
        reveal(drawn);
        return;
      }
      // A row far off screen is not in the document: bring it into the
      // window first, then centre it smoothly once it is drawn and measured.
      scrollToIndex(index, { align: "center" });
      let waited = 0;
      const wait = () => {
        const el = rowElement(list, itemId);
        if (el) reveal(el);
        else if (++waited < JUMP_WAIT_FRAMES) frame = requestAnimationFrame(wait);
      };
      frame = requestAnimationFrame(wait);
    };
    window.addEventListener(WINDOW_EVENTS.scrollToItem, onJump);
    return () => {
      window.removeEventListener(WINDOW_EVENTS.scrollToItem, onJump);
      cancelAnimationFrame(frame);
      for (const timer of timers) clearTimeout(timer);
    };
  }, [listRef, stickRef, scrollToIndex]);

  const onScroll = () => {
    const el = listRef.current;
    if (!el) return;
    // Following the end is the list's own doing (rows drawn ahead move it too).
    if (stickRef.current && Math.abs(el.scrollTop - endTopRef.current) <= 1) return;
    lastActivityRef.current = performance.now();
    if (userInput.active()) userInput.extend();
    judgeScroll(el);
  };

  const showThinking = agent.status === "thinking";

  return (
    <div
      ref={listRef}
      onScroll={onScroll}
      onDragOver={onDragOver}
      onDrop={onDrop}
      className="min-h-0 flex-1 overflow-y-auto px-4"
      data-testid="chat-list"
    >
      {emptyChat ? (
        <div className="flex h-full items-center justify-center text-sm text-muted-foreground">{t("agent.start_prompt")}</div>
      ) : (
        <div ref={contentRef} className="mx-auto max-w-4xl pb-4">
          {items.length > 0 && (
          <div ref={virtualizer.containerRef} className="relative">
            <ChatSettingsProvider>
              {rows.map((row) => {
                const item = items[row.index];
                return (
                  <div
                    key={row.key}
                    ref={virtualizer.measureElement}
                    data-index={row.index}
                    data-chat-item={item.id}
                    className="absolute inset-x-0"
                  >
                    <ChatItemView item={item} />
                  </div>
                );
              })}
            </ChatSettingsProvider>
          </div>
          )}
          {(showThinking || queued.length > 0 || waiting.length > 0) && (
            <div className={items.length > 0 ? "flex flex-col gap-3 pt-3" : "flex flex-col gap-3 pt-4"}>
              {showThinking && (
                <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="thinking">
                  <LoaderCircle className="size-3.5 animate-spin" aria-hidden />
                  {t("agent.thinking")}
                </div>
              )}
              {queued.map((q) => (
                <PendingBubble key={q.id} testId="queued" onCancel={() => useAppStore.getState().removeQueued(agent.id, q.id)}>
                  <span className="whitespace-pre-wrap break-words">{q.text}</span>
                </PendingBubble>
              ))}
              {waiting.map((entry) => (
                <WaitingSendBubble key={entry.id} entry={entry} />
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
});
