// The composer's dictation: a first click records the microphone, a second
// stops the recording and hands it to the host's transcriber. A failure is
// told in the agent's chat.

import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LoaderCircle, Mic } from "lucide-react";
import { AudioRecorder } from "@/chat/audio";
import { failureText } from "@/lib/errorText";
import { transcribeAudio } from "@/lib/host/commands";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { useAppStore } from "@/store";

/** "starting" lasts while the microphone opens (the user may be asked first). */
export type DictationState = "idle" | "starting" | "recording" | "transcribing";

export function useDictation(agentId: string, onTranscript: (text: string) => void) {
  const { t } = useTranslation();
  const [state, setState] = useState<DictationState>("idle");
  // The state the clicks act on, ahead of the next render: a second click of
  // a double click must not start a second recording.
  const stateRef = useRef<DictationState>("idle");
  const recorderRef = useRef<AudioRecorder | null>(null);
  const mountedRef = useRef(true);
  const latest = useRef({ agentId, onTranscript, t });
  latest.current = { agentId, onTranscript, t };

  // Leaving the chat while recording releases the microphone and drops the recording.
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
      recorderRef.current?.discard();
    };
  }, []);

  const move = (next: DictationState) => {
    stateRef.current = next;
    if (mountedRef.current) setState(next);
  };

  const failed = (err: unknown) => {
    if (!mountedRef.current) return;
    const { agentId: id, t: translate } = latest.current;
    useAppStore.getState().addNotice(id, `${translate("agent.voice_failed")}: ${failureText(err)}`);
  };

  const toggle = async () => {
    if (stateRef.current === "idle") {
      move("starting");
      const recorder = recorderRef.current ?? (recorderRef.current = new AudioRecorder());
      try {
        await recorder.start();
      } catch (err) {
        move("idle");
        failed(err);
        return;
      }
      if (!mountedRef.current) {
        recorder.discard();
        return;
      }
      move("recording");
      return;
    }
    if (stateRef.current === "recording") {
      move("transcribing");
      try {
        const wav = recorderRef.current ? recorderRef.current.stop() : "";
        const text = await transcribeAudio(wav);
        if (mountedRef.current && text !== "") latest.current.onTranscript(text);
      } catch (err) {
        failed(err);
      } finally {
        move("idle");
      }
    }
  };

  return { state, toggle };
}

/** The composer's microphone button; its label and look follow the dictation's state. */
export function DictationButton({ state, onClick }: { state: DictationState; onClick: () => void }) {
  const { t } = useTranslation();
  const label = state === "recording" ? t("agent.recording") : state === "transcribing" ? t("agent.transcribing") : t("agent.dictate");
  return (
    <Button
      type="button"
      variant="muted"
      size="icon-md"
      title={label}
      aria-label={label}
      disabled={state === "starting" || state === "transcribing"}
      onClick={onClick}
      data-state={state}
      className={mergeClassNames(
        "hover:text-foreground",
        state === "recording" && "animate-pulse bg-destructive text-white hover:bg-destructive",
      )}
    >
      {state === "transcribing" ? <LoaderCircle className="size-4 animate-spin" aria-hidden /> : <Mic className="size-4" aria-hidden />}
    </Button>
  );
}
