import { Fragment, memo, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import {
  Brain,
  Check,
  CheckCheck,
  ChevronDown,
  ChevronRight,
  CircleCheck,
  CircleQuestionMark,
  CircleSlash,
  Clock,
  Download,
  File,
  Reply,
  Share2,
  type LucideIcon,
} from "lucide-react";
import { lastComponent } from "@/lib/pathNames";
import { markdownBlocks } from "@/chat/markdownBlocks";
import { documentPaths, opensInEditor } from "@/chat/links";
import { isTurnRunning, useAppStore, type ChatItem, type MessageItem } from "@/store";
import { useFold } from "./ChatSettings";
import { modeColor } from "./modes";
import { openLink, openPath } from "./hostActions";
import { keepInlineImages, MarkdownImage } from "./MarkdownImage";
import { ToolCallCard } from "./ToolCallCard";
import { TurnRunningProvider, TurnSpinner } from "./TurnMotion";

export const BUS_COLOR = "#E8B45B";
export const TASK_DONE_COLOR = "#2ED8A7";

// Items are drawn inside this provider; the list that draws them takes it from here.
export { ChatSettingsProvider, type ChatSettings } from "./ChatSettings";

const openFile = (path: string) => useAppStore.getState().openFile(path);

/** Draws one chat item; redrawn only when the store replaces that item. */
export const ChatItemView = memo(function ChatItemView({ item }: { item: ChatItem }) {
  if (item.type === "tool_call") return <ToolCallCard item={item} />;
  const m = item as MessageItem;
  switch (m.role) {
    case "user":
      return <UserBubble item={m} />;
    case "thought":
      return <ThoughtItem id={m.id} text={m.text} />;
    case "task_done":
      return <TaskDoneItem text={m.text} />;
    case "bus":
      if (m.bus) return <BusItem item={m} />;
      return <MarkdownReply text={m.text} />;
    case "info":
      return <p className="py-1 text-center text-xs text-muted-foreground">{m.text}</p>;
    case "system":
      return (
        <div className="whitespace-pre-wrap break-words rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-xs text-destructive-foreground">
          {m.text}
        </div>
      );
    default:
      return <MarkdownReply text={m.text} />;
  }
});

function AttachmentChip({ path }: { path: string }) {
  return (
    <span
      title={path}
      className="inline-flex max-w-[14rem] items-center gap-1 rounded-md border border-border bg-background/40 px-1.5 py-0.5 text-[11px]"
    >
      <File className="size-3 shrink-0" aria-hidden />
      <span className="truncate">{lastComponent(path)}</span>
    </span>
  );
}

function UserBubble({ item }: { item: MessageItem }) {
  const attachments = item.attachments ?? [];
  return (
    <div className="flex flex-col items-end gap-1" data-item-kind="user">
      <div className="max-w-[80%] rounded-2xl rounded-br-sm bg-secondary px-3.5 py-2 text-sm text-secondary-foreground">
        <div className="whitespace-pre-wrap break-words">{item.text}</div>
        {attachments.length > 0 && (
          <div className="mt-1.5 flex flex-wrap gap-1">
            {attachments.map((p) => (
              <AttachmentChip key={p} path={p} />
            ))}
          </div>
        )}
      </div>
      {item.mode && (
        <div className="flex items-center gap-1 text-[10px] text-muted-foreground" data-testid="user-mode">
          <span className="size-1.5 rounded-full" style={{ backgroundColor: modeColor(item.mode) }} data-testid="mode-dot" />
          {item.mode.charAt(0).toUpperCase() + item.mode.slice(1)}
        </div>
      )}
    </div>
  );
}

const markdownComponents: Components = {
  a: ({ href, children }) => (
    <a
      href={href}
      onClick={(e) => {
        e.preventDefault();
        if (href) openLink(href);
      }}
    >
      {children}
    </a>
  ),
  img: MarkdownImage,
};

const remarkPlugins = [remarkGfm];

/** Longest a streamed reply waits before its Markdown is drawn again. */
export const MARKDOWN_REDRAW_MS = 80;

/**
 * The text as last drawn, catching up with the latest at most every `ms`.
 * A reply streamed at hundreds of chunks a second is parsed a dozen times a
 * second instead of on every chunk; a reply that does not change is drawn at once.
 */
function useThrottledText(text: string, ms: number): string {
  const [shown, setShown] = useState(text);
  const drawnAt = useRef(0);
  useEffect(() => {
    if (text === shown) return;
    const wait = drawnAt.current + ms - Date.now();
    if (wait <= 0) {
      drawnAt.current = Date.now();
      setShown(text);
      return;
    }
    const timer = setTimeout(() => {
      drawnAt.current = Date.now();
      setShown(text);
    }, wait);
    return () => clearTimeout(timer);
  }, [text, shown, ms]);
  return shown;
}

/** Drawn blocks kept by their text; each is a few kilobytes of elements. */
export const DRAWN_BLOCKS_KEPT = 400;
const drawnBlocks = new Map<string, ReactElement>();
/**
 * The last texts of growing blocks, kept apart so that they never push out
 * finished ones. A growing reply is drawn as a deferred render, which React
 * throws away and starts again when the store changes meanwhile (every frame
 * while agents stream): the new start finds the block already parsed.
 */
const GROWING_BLOCKS_KEPT = 8;
const growingBlocks = new Map<string, ReactElement>();

function keepDrawn(blocks: Map<string, ReactElement>, text: string, drawn: ReactElement, max: number): void {
  blocks.delete(text);
  blocks.set(text, drawn);
  if (blocks.size > max) blocks.delete(blocks.keys().next().value as string);
}

/**
 * The elements of a block of Markdown. The chat list draws only the rows near
 * its viewport, so a row scrolled out and back is drawn anew: the elements of
 * the blocks drawn lately are kept (the least recently drawn go first) and
 * such a row is not parsed again. A block still growing is kept only among
 * the last few growing texts.
 */
function drawnMarkdown(text: string, keep: boolean): ReactElement {
  const drawn =
    drawnBlocks.get(text) ??
    growingBlocks.get(text) ??
    ReactMarkdown({ children: text, remarkPlugins, components: markdownComponents, urlTransform: keepInlineImages });
  if (keep) keepDrawn(drawnBlocks, text, drawn, DRAWN_BLOCKS_KEPT);
  else keepDrawn(growingBlocks, text, drawn, GROWING_BLOCKS_KEPT);
  return drawn;
}

/** One block of a reply; parsed again only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({ text, keep }: { text: string; keep: boolean }) {
  return drawnMarkdown(text, keep);
});

function MarkdownReply({ text }: { text: string }) {
  // A reply that changed since it was drawn is streaming: its last block is still growing.
  const growing = text !== useRef(text).current;
  // Under load React may also skip a Markdown pass and draw the latest text
  // once it has time.
  const shown = useDeferredValue(useThrottledText(text, MARKDOWN_REDRAW_MS));
  // A streamed reply grows at its end: its earlier blocks keep their text and
  // are not parsed again. The line break between two blocks is the one the
  // whole text would have drawn there.
  const blocks = useMemo(() => markdownBlocks(shown), [shown]);
  return (
    <div className="max-w-[92%]" data-item-kind="reply">
      <div className="prose prose-invert chat-prose max-w-none break-words">
        {blocks.map((block, i) => (
          <Fragment key={i}>
            {i > 0 && "\n"}
            <MarkdownBlock text={block} keep={i < blocks.length - 1 || !growing} />
          </Fragment>
        ))}
      </div>
      <DocumentLinks text={shown} />
    </div>
  );
}

export const DocumentLinks = memo(function DocumentLinks({ text }: { text: string }) {
  const { t } = useTranslation();
  const paths = documentPaths(text);
  if (paths.length === 0) return null;
  return (
    <div className="mt-1 flex flex-wrap gap-1.5">
      {paths.map((p) => (
        <button
          key={p}
          type="button"
          title={`${p} — ${t("agent.open_document")}`}
          onClick={() => (opensInEditor(p) ? openFile(p) : openPath(p))}
          className="inline-flex items-center gap-1 rounded-md border border-border bg-card px-2 py-0.5 text-xs hover:bg-accent"
        >
          <File className="size-3" aria-hidden />
          <span>{lastComponent(p)}</span>
          <Download className="size-3 text-muted-foreground" aria-hidden />
        </button>
      ))}
    </div>
  );
});

export function ThoughtItem({ id, text }: { id: string; text: string }) {
  const { t } = useTranslation();
  const { open, toggle } = useFold(id, false);
  return (
    <div className="text-xs text-muted-foreground">
      <button
        type="button"
        aria-expanded={open}
        onClick={toggle}
        className="inline-flex items-center gap-1 hover:text-foreground"
      >
        <Brain className="size-3.5" aria-hidden />
        <i>{t("agent.thought")}</i>
        {open ? <ChevronDown className="size-3" aria-hidden /> : <ChevronRight className="size-3" aria-hidden />}
      </button>
      {open && <div className="ml-1.5 mt-1 whitespace-pre-wrap border-l border-border pl-3 italic">{text}</div>}
    </div>
  );
}

export function TaskDoneItem({ text }: { text: string }) {
  const { t } = useTranslation();
  return (
    <div
      className="inline-flex max-w-full items-start gap-1.5 rounded-lg border px-2.5 py-1 text-xs"
      style={{ color: TASK_DONE_COLOR, borderColor: `${TASK_DONE_COLOR}40`, backgroundColor: `${TASK_DONE_COLOR}12` }}
      data-item-kind="task_done"
    >
      <CircleCheck className="mt-px size-3.5 shrink-0" aria-hidden />
      <b className="shrink-0 whitespace-nowrap">{t("agent.task_done")}</b>
      <span className="min-w-0 wrap-anywhere">— {text}</span>
    </div>
  );
}

const busKindIcons: Record<string, LucideIcon> = { task: Share2, question: CircleQuestionMark, answer: Reply };

export function BusItem({ item }: { item: MessageItem }) {
  const { t } = useTranslation();
  const bus = item.bus!;
  // Bus items are few, so each follows the store's bus events itself.
  const event = useAppStore((s) => s.busEvents.find((e) => e.id === bus.busId));
  // A question is being answered while the turn it was delivered to runs; its
  // loader turns only then (a question can wait unanswered for many minutes,
  // or until it expires when the prompt that carried it was lost with a page).
  const answering = useAppStore((s) => {
    const e = s.busEvents.find((x) => x.id === bus.busId);
    if (!e || e.kind !== "question" || e.status !== "pending" || e.delivery !== "delivered") return false;
    return isTurnRunning(s.agents.find((a) => a.id === e.toId)?.status);
  });
  const label = t(`bus.${bus.kind}_${bus.direction}`, { name: bus.peer });

  if (bus.kind === "answer" && bus.direction === "in") {
    return (
      <div
        className="rounded-xl border px-3.5 py-2.5"
        style={{ borderColor: `${BUS_COLOR}66`, backgroundColor: `${BUS_COLOR}0a` }}
        data-item-kind="bus-answer"
      >
        <div className="mb-1 flex items-center gap-1.5 text-xs font-semibold" style={{ color: BUS_COLOR }}>
          <Reply className="size-3.5" aria-hidden />
          {label}
        </div>
        <div className="whitespace-pre-wrap break-words text-sm">{item.text}</div>
      </div>
    );
  }

  const Icon = busKindIcons[bus.kind] ?? Share2;
  const status = event?.status;
  let mark: ReactNode = null;
  if (bus.kind === "question" && status === "pending") {
    mark = (
      <span className="inline-flex items-center gap-1 font-normal">
        <TurnRunningProvider running={answering}>
          <TurnSpinner className="size-3" />
        </TurnRunningProvider>
        {t("bus.awaiting")}
      </span>
    );
  } else if (bus.kind === "question" && status === "answered") {
    mark = (
      <span className="inline-flex items-center gap-1 font-normal">
        <CircleCheck className="size-3" aria-hidden />
        {t("bus.answered")}
      </span>
    );
  } else if (status === "expired") {
    mark = (
      <span className="inline-flex items-center gap-1 font-normal">
        <Clock className="size-3" aria-hidden />
        {t("bus.expired")}
      </span>
    );
  } else if (status === "refused") {
    mark = (
      <span className="inline-flex items-center gap-1 font-normal">
        <CircleSlash className="size-3" aria-hidden />
        {t("bus.refused")}
      </span>
    );
  }

  const showDelivery = bus.direction === "out" && status !== "expired" && status !== "refused";
  const delivery = event?.delivery ?? "read";
  const DeliveryIcon = delivery === "sent" ? Check : CheckCheck;

  return (
    <div
      className="rounded-lg border px-3 py-2 text-xs"
      style={{ borderColor: `${BUS_COLOR}45`, backgroundColor: `${BUS_COLOR}12`, color: BUS_COLOR }}
      data-item-kind="bus"
    >
      <div className="flex items-center gap-1.5">
        <Icon className="size-3.5 shrink-0" aria-hidden />
        <b>{label}</b>
        {mark}
        {showDelivery && (
          <span
            className="ml-auto"
            title={t(`bus.delivery_${delivery}`)}
            data-delivery={delivery}
            style={{ opacity: delivery === "read" ? 1 : 0.45 }}
          >
            <DeliveryIcon className="size-3.5" aria-label={t(`bus.delivery_${delivery}`)} />
          </span>
        )}
      </div>
      <div className="mt-1 whitespace-pre-wrap break-words" style={{ color: `${BUS_COLOR}cc` }}>
        {item.text}
      </div>
    </div>
  );
}
