// A tool call in the chat: its card, what the card opens to (files, text and
// image output, diffs), and the kind and status icons the activity list shares.

import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import {
  Brain,
  Check,
  ChevronDown,
  ChevronRight,
  CircleSlash,
  CircleStop,
  File,
  FilePen,
  FileSearch,
  Globe,
  Image as ImageIcon,
  Play,
  Trash2,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { toolTitle, type Translate } from "@/chat/toolTitle";
import { foldContext, lineDiff } from "@/chat/lineDiff";
import { lastComponent } from "@/lib/pathNames";
import { folderOf, imageCaption, isInlineImage, linkAddress, relativeFolder, signInUrl, splitUrls } from "@/chat/links";
import { mergeClassNames } from "@/lib/utils";
import { isOpenToolCall, toolCallStatus, useAppStore, type ToolCallItem } from "@/store";
import { useChatSettings, useFold } from "./ChatSettings";
import { openLink, openUrl } from "./hostActions";
import { RemoteImageLink, showsInPage } from "./MarkdownImage";
import { TurnPulse, TurnSpinner } from "./TurnMotion";

export const toolKindIcons: Readonly<Record<string, LucideIcon>> = {
  read: FileSearch,
  edit: FilePen,
  delete: Trash2,
  move: FilePen,
  search: FileSearch,
  execute: Play,
  think: Brain,
  fetch: Globe,
  other: Wrench,
};

export function kindIcon(kind: unknown): LucideIcon {
  return (typeof kind === "string" && Object.prototype.hasOwnProperty.call(toolKindIcons, kind) && toolKindIcons[kind]) || Wrench;
}

const openFile = (path: string) => useAppStore.getState().openFile(path);

/**
 * A call's status as an icon: done, failed, stopped (named, for it is neither
 * done nor failed), running (a loader) or waiting (a dot), the last two moving
 * only while the agent's turn runs. A status outside those the page knows is
 * shown by its own text, still: drawn as waiting it would claim the call goes
 * on, and pulse for as long as it is shown.
 */
export function ToolStatusIcon({ status }: { status: string | undefined }) {
  const { t } = useTranslation();
  switch (status ?? "pending") {
    case "completed":
      return <Check className="size-3.5 shrink-0 text-success" aria-label="completed" />;
    case "failed":
      return <CircleSlash className="size-3.5 shrink-0 text-destructive" aria-label="failed" />;
    case "cancelled":
      return (
        <span className="inline-flex shrink-0 items-center gap-1 text-[11px] text-warning" data-status-mark="stopped">
          <CircleStop className="size-3.5 shrink-0" aria-hidden />
          {t("agent.tool_stopped")}
        </span>
      );
    case "in_progress":
      return <TurnSpinner className="size-3.5 shrink-0 text-chart-1" label="in_progress" />;
    case "pending":
      return <TurnPulse label="pending" />;
    default:
      return (
        <span className="max-w-24 shrink-0 truncate text-[11px] text-muted-foreground" title={status}>
          {status}
        </span>
      );
  }
}

export function ToolCallCard({ item }: { item: ToolCallItem }) {
  const { t } = useTranslation();
  const { technical } = useChatSettings();
  const content = Array.isArray(item.content) ? item.content : [];
  const locations = Array.isArray(item.locations) ? item.locations : [];
  const hasDiff = content.some((b) => b?.type === "diff");
  const { open, setOpen, touched, toggle } = useFold(item.id, hasDiff);
  useEffect(() => {
    if (hasDiff && !touched) setOpen(true);
  }, [hasDiff, touched, setOpen]);

  const expandable = content.length > 0 || locations.length > 0;
  const status = toolCallStatus(item);
  const live = isOpenToolCall(item);
  const Icon = kindIcon(item.kind);
  const title = toolTitle(item, t as unknown as Translate, technical);

  return (
    <div
      className={mergeClassNames(
        "overflow-hidden rounded-lg border text-xs",
        live ? "border-white/70 bg-card/50" : "border-border bg-card",
      )}
      data-item-kind="tool_call"
      data-status={status}
    >
      <button
        type="button"
        aria-expanded={expandable ? open : undefined}
        onClick={toggle}
        className="flex w-full items-center gap-2 px-3 py-1.5 text-left"
      >
        <Icon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
        <span className="min-w-0 flex-1 truncate">{title}</span>
        <ToolStatusIcon status={status} />
        {expandable &&
          (open ? (
            <ChevronDown className="size-3.5 shrink-0" data-testid="chevron-open" aria-hidden />
          ) : (
            <ChevronRight className="size-3.5 shrink-0" data-testid="chevron-closed" aria-hidden />
          ))}
      </button>
      {open && expandable && (
        <div className="space-y-2 border-t border-border px-3 py-2" data-testid="tool-body">
          {locations.length > 0 && (
            <div className="flex flex-wrap gap-1">
              {locations.map((loc, i) => (
                <FileChip key={`${loc.path}:${i}`} path={String(loc.path ?? "")} line={loc.line ?? undefined} />
              ))}
            </div>
          )}
          {content.map((block, i) => (
            <ToolContentBlock key={i} content={block} />
          ))}
        </div>
      )}
    </div>
  );
}

export function FileChip({ path, line }: { path: string; line?: number | null }) {
  const { workspace } = useChatSettings();
  const name = lastComponent(path);
  let folder = folderOf(path);
  if (workspace !== "" && folder !== "") folder = relativeFolder(folder, workspace);
  const hasLine = line !== undefined && line !== null;
  return (
    <button
      type="button"
      title={path}
      onClick={() => openFile(path)}
      className="inline-flex max-w-full items-center gap-1 rounded-md border border-border bg-background/40 px-1.5 py-0.5 text-[11px] hover:bg-accent"
    >
      <File className="size-3 shrink-0" aria-hidden />
      <b className="truncate">{hasLine ? `${name}:${line}` : name}</b>
      {folder !== "" && <span className="hidden truncate text-muted-foreground sm:inline">{folder}</span>}
    </button>
  );
}

interface ContentBlock {
  type?: unknown;
  path?: unknown;
  oldText?: unknown;
  newText?: unknown;
  content?: unknown;
}

export function ToolContentBlock({ content }: { content: ContentBlock }) {
  const { t } = useTranslation();
  if (!content || typeof content !== "object") return null;
  if (content.type === "diff") {
    return (
      <DiffView
        path={String(content.path ?? "")}
        oldText={typeof content.oldText === "string" ? content.oldText : null}
        newText={typeof content.newText === "string" ? content.newText : ""}
      />
    );
  }
  if (content.type !== "content" || !content.content || typeof content.content !== "object") return null;
  const inner = content.content as Record<string, unknown>;
  if (inner.type === "text" && typeof inner.text === "string") {
    const login = signInUrl(inner.text);
    return (
      <div className="space-y-1.5">
        <pre className="max-h-48 overflow-auto whitespace-pre-wrap break-words rounded-md bg-background/60 p-2 font-mono text-[11px]">
          <LinkifiedText text={inner.text} />
        </pre>
        {login !== undefined && (
          <button
            type="button"
            onClick={() => openUrl(login)}
            className="inline-flex items-center gap-1 rounded-md bg-primary px-2 py-1 text-[11px] text-primary-foreground"
          >
            <Globe className="size-3" aria-hidden />
            {t("agent.open_in_browser")}
          </button>
        )}
      </div>
    );
  }
  if (inner.type === "image") {
    const mime =
      typeof inner.mimeType === "string" ? inner.mimeType : typeof inner.mime_type === "string" ? inner.mime_type : "image/png";
    const uri = typeof inner.uri === "string" && inner.uri !== "" ? inner.uri : undefined;
    const data = typeof inner.data === "string" && inner.data !== "" ? inner.data : undefined;
    if (data === undefined && uri === undefined) return null;
    return <ToolImage uri={uri} picture={data !== undefined ? `data:${mime};base64,${data}` : undefined} />;
  }
  return null;
}

/**
 * A tool's picture, drawn from its data. Its address is the agent's choice,
 * so it is held to the rule of a reply's addresses: the picture is a link
 * only where a reply's link would be one, opened as a reply's link is. Without
 * data the picture is drawn only from an inline address; a web address stays
 * a link, as a reply's remote image (loading it would tell its server when the
 * card was read); any other (a file, a path on the agent's machine, a script)
 * is drawn as its name alone, for the page has no picture there to show.
 */
function ToolImage({ uri, picture }: { uri: string | undefined; picture: string | undefined }) {
  const { t } = useTranslation();
  const caption = imageCaption(uri);
  const alt = caption !== "" ? caption : t("agent.image");
  const link = uri !== undefined ? linkAddress(uri) : "";
  const source = picture ?? (uri !== undefined && isInlineImage(uri) ? uri : undefined);
  if (source === undefined) {
    if (link !== "" && !showsInPage(link)) return <RemoteImageLink address={link} text={alt} />;
    return (
      <figure data-picture="none">
        <figcaption className="inline-flex items-center gap-1 text-[11px] text-muted-foreground">
          <ImageIcon className="size-3 shrink-0" aria-hidden />
          {caption}
        </figcaption>
      </figure>
    );
  }
  const image = <img src={source} alt={alt} className="max-h-80 max-w-full object-contain" />;
  return (
    <figure className="space-y-1">
      {link !== "" ? (
        <a
          href={link}
          title={t("agent.image_open")}
          onClick={(e) => {
            e.preventDefault();
            openLink(link);
          }}
        >
          {image}
        </a>
      ) : (
        image
      )}
      {caption !== "" && <figcaption className="text-[11px] text-muted-foreground">{caption}</figcaption>}
    </figure>
  );
}

export function LinkifiedText({ text }: { text: string }) {
  return (
    <>
      {splitUrls(text).map((piece, i) =>
        piece.url ? (
          <button
            key={i}
            type="button"
            title={piece.text}
            onClick={() => openUrl(piece.text)}
            className="break-all text-left text-info underline"
          >
            {piece.text}
          </button>
        ) : (
          <span key={i}>{piece.text}</span>
        ),
      )}
    </>
  );
}

export function DiffView({ path, oldText, newText }: { path: string; oldText: string | null; newText: string }) {
  const rows = foldContext(lineDiff(oldText, newText));
  return (
    <div className="overflow-hidden rounded-md border border-border" data-testid="diff">
      <div className="border-b border-border bg-background/40 px-2 py-1">
        <FileChip path={path} />
      </div>
      <div className="max-h-64 overflow-auto font-mono text-[11px]">
        {rows.map((row, i) => {
          if (row.kind === "skip") {
            return (
              <div key={i} className="select-none px-2 text-muted-foreground" data-row="skip">
                {`⋯ ${row.count} lines`}
              </div>
            );
          }
          const marker = row.kind === "add" ? "+" : row.kind === "del" ? "-" : " ";
          return (
            <div
              key={i}
              data-row={row.kind}
              className={mergeClassNames(
                "flex whitespace-pre-wrap break-all px-2",
                row.kind === "add" && "bg-success/10 text-success",
                row.kind === "del" && "bg-destructive/10 text-destructive",
              )}
            >
              <span className="w-3 shrink-0 select-none opacity-50">{marker}</span>
              <span>{row.text}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
