// The chat's composer: the draft with its @-mentions, attached files (from the
// file dialog or dropped on the chat), dictation, and the buttons under the
// text box.

import { useCallback, useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { File, Paperclip, Send, Square, X } from "lucide-react";
import { bytesToBase64 } from "@/chat/audio";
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
import { MAX_UPLOAD_BYTES, openDialog, saveUpload } from "@/lib/host/commands";
import { lastComponent } from "@/lib/pathNames";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { contrastTextColor, roleLabelKey, useAppStore, type AgentRecord } from "@/store";
import { DictationButton, useDictation } from "./Dictation";
import { FolderMenu } from "./FolderMenu";
import { ModeSwitch } from "./ModeSwitch";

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
 * dropped files to them (the chat list and the composer both take drops).
 */
export function useAttachments() {
  const [attachments, setAttachments] = useState<string[]>([]);
  const mountedRef = useRef(true);

  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
    };
  }, []);

  const add = useCallback((paths: string[]) => {
    if (paths.length > 0 && mountedRef.current) setAttachments((a) => mergeAttachments(a, paths));
  }, []);

  const onDrop = useCallback((e: DragEvent) => {
    const transfer = e.dataTransfer;
    if (!transfer || !hasDropType(transfer.types)) return;
    e.preventDefault();
    // Read everything now: the drop's data is gone once this handler returns.
    const uriData = transfer.getData("text/uri-list") ?? "";
    const files = Array.from(transfer.files ?? []);
    void (async () => {
      const paths = uriListPaths(uriData);
      if (paths.length === 0) {
        for (const file of files) {
          // The host would refuse it: reading it first would only cost its size.
          if (file.size > MAX_UPLOAD_BYTES) continue;
          try {
            const b64 = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
            const saved = await saveUpload(file.name, b64);
            if (saved !== "") paths.push(saved);
          } catch {
            // A file that cannot be read or uploaded is left out; the others still attach.
          }
        }
      }
      add(paths.filter((p) => p !== ""));
    })();
  }, [add]);

  return { attachments, setAttachments, add, onDrop };
}

export type Attachments = ReturnType<typeof useAttachments>;

export interface ComposerProps {
  agent: AgentRecord;
  attachments: Attachments;
  /** Called when a message is sent, before it is queued. */
  onSend: () => void;
}

export function Composer({ agent, attachments: attached, onSend }: ComposerProps) {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const { attachments, setAttachments, onDrop } = attached;

  const [draft, setDraft] = useState("");
  const [mention, setMention] = useState<MentionState | null>(null);
  const [highlighted, setHighlighted] = useState(0);
  const dictation = useDictation(agent.id, (text) => setDraft((d) => appendTranscript(d, text)));
  const textareaRef = useRef<HTMLTextAreaElement>(null);

  const busy = agent.status === "thinking" || agent.status === "running";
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
    const state = useAppStore.getState();
    const actions = planSend({
      text,
      attachments,
      selfId: agent.id,
      agents: state.agents,
      attachedLabel: t("agent.attached_files"),
      mentionNote: (names) => t("bus.mention_note", { names }),
    });
    setAttachments([]);
    for (const action of actions) {
      if (action.type === "bus") state.sendBus(agent.id, true, action.toId, action.kind, action.text);
      else if (action.meta) state.queuePrompt(agent.id, action.text, action.meta);
      else state.queuePrompt(agent.id, action.text);
    }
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
            <div className="flex flex-wrap gap-1 px-3 pb-2">
              {attachments.map((p) => (
                <span
                  key={p}
                  title={p}
                  className="inline-flex max-w-[16rem] items-center gap-1 rounded-md border border-border bg-card px-1.5 py-0.5 text-[11px]"
                >
                  <File className="size-3 shrink-0" aria-hidden />
                  <span className="truncate">{lastComponent(p)}</span>
                  <Button
                    type="button"
                    variant="plain"
                    size="icon-flush"
                    aria-label={`${t("common.cancel")} ${lastComponent(p)}`}
                    onClick={() => setAttachments((a) => a.filter((x) => x !== p))}
                  >
                    <X className="size-3" aria-hidden />
                  </Button>
                </span>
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
