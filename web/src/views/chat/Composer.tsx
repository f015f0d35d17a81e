// The chat's composer: the draft with its @-mentions, attached files (from the
// file dialog or dropped on the chat), dictation, and the buttons under the
// text box.

import { useCallback, useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Paperclip, Send, Square } from "lucide-react";
import {
  appendTranscript,
  applyMentionPick,
  findMention,
  mentionCandidates,
  mergeAttachments,
  planSend,
  textareaRows,
  uriListPaths,
  type MentionState,
} from "@/chat/compose";
import { translate } from "@/i18n";
import { openDialog } from "@/lib/host/commands";
import { lastComponent } from "@/lib/pathNames";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { contrastTextColor, isTurnRunning, roleLabelKey, useAppStore, type AgentRecord } from "@/store";
import { AttachedFileChip, notAttachedText } from "./AttachedFileChip";
import { DictationButton, useDictation } from "./Dictation";
import { FolderMenu } from "./FolderMenu";
import { ModeSwitch } from "./ModeSwitch";
import {
  forgetUpload,
  sendWhenAttached,
  startUpload,
  useUploads,
  type AttachmentRef,
  type FailedUpload,
} from "./uploads";

export function onDragOver(e: DragEvent): void {
  // Only file drags are taken; others (an agent row being reordered) are left alone.
  if (hasDropType(e.dataTransfer?.types)) e.preventDefault();
}

function hasDropType(types: readonly string[] | DOMStringList | undefined): boolean {
  if (!types) return false;
  const list = Array.from(types as ArrayLike<string>);
  return list.includes("Files") || list.includes("text/uri-list");
}

/**
 * The files attached to the next message, and the drop handler that adds
 * dropped files to them (the chat list and the composer both take drops). A
 * dropped file without a path on disk shows at once, attaching, while it is
 * read and saved as an upload.
 */
export function useAttachments() {
  const [attachments, setAttachments] = useState<AttachmentRef[]>([]);
  const mountedRef = useRef(true);
  const latest = useRef(attachments);
  latest.current = attachments;

  // Files not sent when the chat goes are let go (a sent message keeps its own).
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      for (const ref of latest.current) if ("upload" in ref) forgetUpload(ref.upload);
    };
  }, []);

  const add = useCallback((paths: string[]) => {
    if (paths.length === 0 || !mountedRef.current) return;
    setAttachments((list) => {
      const had = list.flatMap((ref) => ("path" in ref ? [ref.path] : []));
      const added = mergeAttachments(had, paths).slice(had.length);
      return added.length === 0 ? list : [...list, ...added.map((path) => ({ path }))];
    });
  }, []);

  const remove = useCallback((gone: AttachmentRef) => {
    if ("upload" in gone) forgetUpload(gone.upload);
    setAttachments((list) => list.filter((ref) => ref !== gone));
  }, []);

  const onDrop = useCallback((e: DragEvent) => {
    const transfer = e.dataTransfer;
    if (!transfer || !hasDropType(transfer.types)) return;
    e.preventDefault();
    // Read everything now: the drop's data is gone once this handler returns.
    const paths = uriListPaths(transfer.getData("text/uri-list") ?? "").filter((p) => p !== "");
    if (paths.length > 0) {
      add(paths);
      return;
    }
    const uploads = Array.from(transfer.files ?? [], (file) => ({ upload: startUpload(file) }));
    if (uploads.length === 0) return;
    if (mountedRef.current) setAttachments((list) => [...list, ...uploads]);
    else for (const ref of uploads) forgetUpload(ref.upload);
  }, [add]);

  return { attachments, setAttachments, add, remove, onDrop };
}

export type Attachments = ReturnType<typeof useAttachments>;

/**
 * What one sent message turns into (a prompt, bus messages), with the paths
 * of the files it carries; each dropped file it goes without (failed before
 * or after it was sent) is told in the chat, which is all that happens when
 * the message had nothing else.
 */
function deliver(agentId: string, text: string, paths: string[], failed: FailedUpload[]): void {
  const state = useAppStore.getState();
  if (!state.agents.some((a) => a.id === agentId)) return;
  for (const f of failed) state.addNotice(agentId, notAttachedText(translate, f));
  const actions = planSend({
    text,
    attachments: paths,
    selfId: agentId,
    agents: state.agents,
    attachedLabel: translate("agent.attached_files"),
    mentionNote: (names) => translate("bus.mention_note", { names }),
  });
  for (const action of actions) {
    if (action.type === "bus") state.sendBus(agentId, true, action.toId, action.kind, action.text);
    else if (action.meta) state.queuePrompt(agentId, action.text, action.meta);
    else state.queuePrompt(agentId, action.text);
  }
}

export interface ComposerProps {
  agent: AgentRecord;
  attachments: Attachments;
  /** Called when a message is sent, before it is queued. */
  onSend: () => void;
}

export function Composer({ agent, attachments: attached, onSend }: ComposerProps) {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const { attachments, setAttachments, remove, onDrop } = attached;
  const uploads = useUploads();

  const [draft, setDraft] = useState("");
  const [mention, setMention] = useState<MentionState | null>(null);
  const [highlighted, setHighlighted] = useState(0);
  const dictation = useDictation(agent.id, (text) => setDraft((d) => appendTranscript(d, text)));
  const textareaRef = useRef<HTMLTextAreaElement>(null);

  const busy = isTurnRunning(agent.status);
  const candidates = mention ? mentionCandidates(agents, agent.id, mention.query) : [];
  const popupShown = candidates.length > 0;

  const recomputeMention = (text: string, caret: number) => {
    setMention(findMention(text, caret));
    setHighlighted(0);
  };

  const caretOf = (el: HTMLTextAreaElement | null, text: string) =>
    el && typeof el.selectionStart === "number" ? el.selectionStart : text.length;

  const pick = (candidate: AgentRecord) => {
    if (!mention) return;
    const caret = caretOf(textareaRef.current, draft);
    setDraft(applyMentionPick(draft, mention, caret, candidate.name));
    setMention(null);
    requestAnimationFrame(() => textareaRef.current?.focus());
  };

  const send = () => {
    const text = draft.trim();
    if ((text === "" && attachments.length === 0) || agent.exited) return;
    setDraft("");
    setMention(null);
    onSend();
    setAttachments([]);
    const agentId = agent.id;
    // Files that failed go along too, so that the chat tells them when the
    // message goes without them (with only such files, nothing else goes).
    sendWhenAttached(agentId, text, attachments, (paths, failed) => deliver(agentId, text, paths, failed));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (popupShown) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        setHighlighted((h) => (h + 1) % candidates.length);
        return;
      }
      if (e.key === "ArrowUp") {
        e.preventDefault();
        setHighlighted((h) => (h - 1 + candidates.length) % candidates.length);
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        pick(candidates[Math.min(highlighted, candidates.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setMention(null);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const attachFromDialog = async () => {
    try {
      attached.add(await openDialog({ multiple: true, title: t("agent.attach") }));
    } catch (err) {
      console.warn("file dialog failed", err);
    }
  };

  const placeholder = agent.connecting
    ? t("agent.reconnecting")
    : agent.exited
      ? t("agent.exited_placeholder")
      : busy
        ? t("agent.placeholder_busy")
        : t("agent.placeholder");

  const canSend = !agent.exited && (draft.trim() !== "" || attachments.length > 0);
  const hasModes = !!agent.modes && Array.isArray(agent.modes.availableModes) && agent.modes.availableModes.length > 0;

  return (
    <div className="border-t border-border px-4 pb-3 pt-2" onDragOver={onDragOver} onDrop={onDrop}>
      <div className="relative mx-auto max-w-4xl">
        {popupShown && (
          <div
            className="absolute bottom-full left-0 z-20 mb-1 w-72 rounded-lg border border-border bg-popover p-1 shadow-lg"
            role="listbox"
            aria-label={t("agent.mention_title")}
          >
            <div className="px-2 py-1 text-[10px] uppercase tracking-wide text-muted-foreground">{t("agent.mention_title")}</div>
            {candidates.map((c, i) => (
              <div
                key={c.id}
                role="option"
                aria-selected={i === highlighted}
                onMouseEnter={() => setHighlighted(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pick(c)}
                className={mergeClassNames(
                  "flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5",
                  i === highlighted && "bg-accent",
                )}
              >
                <span
                  className="flex size-6 shrink-0 items-center justify-center rounded-full text-xs font-semibold"
                  style={{ backgroundColor: c.color, color: contrastTextColor(c.color) }}
                >
                  {c.name.charAt(0)}
                </span>
                <div className="min-w-0">
                  <div className="truncate text-xs font-medium">{c.name}</div>
                  <div className="truncate text-[10px] text-muted-foreground">
                    {t(roleLabelKey(c.role))} · {lastComponent(c.workspace)}
                  </div>
                </div>
              </div>
            ))}
          </div>
        )}

        <div className="rounded-xl border border-border bg-input/40 focus-within:border-ring">
          <textarea
            ref={textareaRef}
            value={draft}
            rows={textareaRows(draft)}
            placeholder={placeholder}
            disabled={agent.exited}
            onChange={(e) => {
              setDraft(e.target.value);
              recomputeMention(e.target.value, caretOf(e.target, e.target.value));
            }}
            onClick={(e) => recomputeMention(draft, caretOf(e.currentTarget, draft))}
            onKeyDown={onKeyDown}
            className="block w-full resize-none bg-transparent px-3 py-2 text-sm outline-none placeholder:text-muted-foreground disabled:opacity-60"
          />
          {attachments.length > 0 && (
            <div className="flex flex-wrap gap-1 px-3 pb-2" data-testid="composer-attachments">
              {attachments.map((ref) => (
                <AttachedFileChip
                  key={"path" in ref ? ref.path : ref.upload}
                  attachment={ref}
                  state={"upload" in ref ? uploads.get(ref.upload) : undefined}
                  onRemove={() => remove(ref)}
                />
              ))}
            </div>
          )}
        </div>

        <div className="mt-2 flex items-center gap-1.5" data-testid="composer-toolbar">
          <FolderMenu agent={agent} />
          <Button
            type="button"
            variant="muted"
            size="icon-md"
            title={t("agent.attach")}
            aria-label={t("agent.attach")}
            onClick={() => void attachFromDialog()}
            className="hover:text-foreground"
          >
            <Paperclip className="size-4" aria-hidden />
          </Button>
          <DictationButton state={dictation.state} onClick={() => void dictation.toggle()} />
          {hasModes ? <ModeSwitch agent={agent} /> : <span className="flex-1" />}
          <div className="flex shrink-0 items-center gap-1.5">
            {busy && (
              <Button
                type="button"
                size="icon-md"
                title={t("agent.stop")}
                aria-label={t("agent.stop")}
                onClick={() => useAppStore.getState().cancelTurn(agent.id)}
                className="bg-destructive text-white hover:bg-destructive/90"
              >
                <Square className="size-3.5 fill-current" aria-hidden />
              </Button>
            )}
            <Button
              type="button"
              size="icon-md"
              aria-label={t("agent.send")}
              title={t("agent.send")}
              disabled={!canSend}
              onClick={send}
              className="bg-primary text-primary-foreground hover:bg-primary/90 disabled:opacity-40"
            >
              <Send className="size-4" aria-hidden />
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
