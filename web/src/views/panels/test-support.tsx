// Fakes for the panel tests: a scripted host bridge and a stand-in for the
// Monaco editor component (jsdom cannot run Monaco).

import { useEffect, useRef } from "react";
import { installBridge, STATE_FILE_ANSWERS, type FakeBridge } from "../test-support/bridge";

export type FakeHost = Pick<FakeBridge, "calls" | "callsOf" | "on">;

/** The panels' commands are all scripted by each test; only the store's start is answered. */
export function installFakeHost(): FakeHost {
  return installBridge(STATE_FILE_ANSWERS);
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
