// Fakes for the panel tests: a scripted host bridge and a stand-in for the
// Monaco editor component (jsdom cannot run Monaco).

import { useEffect, useRef } from "react";
import { vi } from "vitest";
import { setBridge } from "@/lib/invoke";

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  /** Answer a command; a thrown value or a rejected promise is the host's error text. */
  on(cmd: string, answer: Answer): void;
}

export function installFakeHost(): FakeHost {
  const calls: FakeHost["calls"] = [];
  const answers = new Map<string, Answer>([
    ["load_app_state", () => ""],
    ["save_app_state", () => null],
  ]);
  setBridge({
    invoke: vi.fn(async (cmd: string, args: unknown = {}) => {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const answer = answers.get(cmd);
      if (!answer) throw `unexpected command ${cmd}`;
      return answer(a);
    }),
    listen: async () => async () => undefined,
  });
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    on: (cmd, answer) => answers.set(cmd, answer),
  };
}

/** A promise settled from outside, to hold a host answer back. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const FAKE_KEYS = { CtrlCmd: 2048, KeyS: 49 };

interface FakeEditorProps {
  path?: string;
  value?: string;
  language?: string;
  theme?: string;
  options?: { readOnly?: boolean; fontSize?: number; minimap?: { enabled?: boolean } };
  onChange?: (value: string | undefined) => void;
  onMount?: (editor: unknown, monaco: unknown) => void;
}

/**
 * Renders the editor as a text area that reports its properties; Ctrl+S (or
 * Cmd+S) runs the command bound to CtrlCmd+S, as the real editor does.
 */
export function FakeMonacoEditor(props: FakeEditorProps) {
  const commands = useRef(new Map<number, () => void>()).current;
  useEffect(() => {
    props.onMount?.(
      { addCommand: (keys: number, run: () => void) => commands.set(keys, run), getModel: () => null },
      { KeyMod: { CtrlCmd: FAKE_KEYS.CtrlCmd }, KeyCode: { KeyS: FAKE_KEYS.KeyS } },
    );
  }, []);
  return (
    <textarea
      aria-label="code editor"
      data-path={props.path}
      data-language={props.language}
      data-theme={props.theme}
      data-font-size={props.options?.fontSize}
      data-minimap={String(props.options?.minimap?.enabled)}
      readOnly={props.options?.readOnly}
      value={props.value ?? ""}
      onChange={(e) => props.onChange?.(e.target.value)}
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
          e.preventDefault();
          commands.get(FAKE_KEYS.CtrlCmd | FAKE_KEYS.KeyS)?.();
        }
      }}
    />
  );
}
