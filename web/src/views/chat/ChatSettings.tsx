import { createContext, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { useAppStore } from "@/store";

/** Store settings every item reads. */
export interface ChatSettings {
  technical: boolean;
  workspace: string;
}

/** Open or closed as the user left a thought or a card, by item id. */
interface FoldState {
  open: boolean;
  touched: boolean;
}

interface ChatContext extends ChatSettings {
  folds: Map<string, FoldState>;
}

const ChatSettingsContext = createContext<ChatContext | null>(null);

/**
 * Reads the settings the items need from the store once for the whole list.
 * A chat of thousands of items would otherwise hold thousands of store
 * subscriptions, each checked on every streamed chunk. It also keeps what the
 * user opened and closed: the list draws only the rows near its viewport, so a
 * row scrolled away and back is drawn anew and finds its state here.
 */
export function ChatSettingsProvider({ children }: { children: ReactNode }) {
  const technical = useAppStore((s) => s.toolTitlesTech);
  const workspace = useAppStore((s) => s.workspace);
  const folds = useRef(new Map<string, FoldState>()).current;
  const value = useMemo(() => ({ technical, workspace, folds }), [technical, workspace, folds]);
  return <ChatSettingsContext.Provider value={value}>{children}</ChatSettingsContext.Provider>;
}

export function useChatSettings(): ChatContext {
  const settings = useContext(ChatSettingsContext);
  if (!settings) throw new Error("chat items must be drawn inside ChatSettingsProvider");
  return settings;
}

/** An open state that starts at `initial`, unless the user already toggled the item with this id. */
export function useFold(id: string, initial: boolean) {
  const { folds } = useChatSettings();
  const saved = folds.get(id);
  const [open, setOpen] = useState(saved?.open ?? initial);
  const touched = saved?.touched ?? false;
  const toggle = () => {
    folds.set(id, { open: !open, touched: true });
    setOpen(!open);
  };
  return { open, setOpen, touched, toggle };
}
