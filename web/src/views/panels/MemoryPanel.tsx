import { useCallback, useEffect, useRef, useState } from "react";
import { Brain, FileText, LoaderCircle, Lightbulb, RotateCw } from "lucide-react";
import { Button } from "@/components/ui/button";
import { SearchField } from "@/components/ui/search-field";
import { errorText } from "@/lib/errorText";
import { recallMemory } from "@/lib/host/commands";
import { Card, CardContent, CardHeader, CardTitle } from "./card";

export type MemoryEntryType = "decision" | "fact" | "note";

export interface MemoryEntry {
  id: number;
  type: MemoryEntryType;
  title: string;
  summary: string;
}

const LEADING_TAG = /^\[(?:decision|fact|note)\]\s*/;

/** One card per non-blank line of the memory server's answer, in order. */
export function parseMemoryAnswer(answer: string): MemoryEntry[] {
  return answer
    .trim()
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line, id) => {
      const type: MemoryEntryType = line.startsWith("[decision]")
        ? "decision"
        : line.startsWith("[fact]")
          ? "fact"
          : "note";
      const untagged = line.replace(LEADING_TAG, "");
      const paren = untagged.indexOf("(");
      const title = (paren < 0 ? untagged : untagged.slice(0, paren)).trim();
      return { id, type, title: title === "" ? "Memory entry" : title, summary: line };
    });
}

/** Search over the user's engineering memory across projects. */
export function MemoryPanel() {
  const [entries, setEntries] = useState<MemoryEntry[]>([]);
  const [query, setQuery] = useState("");
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");
  const queryRef = useRef(query);
  queryRef.current = query;
  // The search that runs, if any: one at a time, so Enter and the button do
  // nothing while one runs. Unmounting retires it.
  const runningRef = useRef<number | null>(null);
  const searchRef = useRef(0);

  const search = useCallback(async (limit?: number) => {
    if (runningRef.current !== null) return;
    const current = ++searchRef.current;
    runningRef.current = current;
    setSearching(true);
    setError("");
    try {
      const answer = await recallMemory(queryRef.current, "");
      if (current !== runningRef.current) return;
      const all = parseMemoryAnswer(answer);
      setEntries(limit === undefined ? all : all.slice(0, limit));
    } catch (reason) {
      if (current !== runningRef.current) return;
      setError(errorText(reason));
    }
    runningRef.current = null;
    setSearching(false);
  }, []);

  useEffect(() => {
    void search(5);
    return () => {
      runningRef.current = null;
    };
  }, [search]);

  const notInstalled = error.includes("No such file");

  return (
    <div className="flex h-full w-full min-w-0 flex-col" data-testid="memory-panel">
      <div className="flex shrink-0 items-center gap-2 border-b px-4 py-2">
        <Brain size={16} className="text-muted-foreground" aria-hidden />
        <h2 className="text-sm font-medium">Engineering Memory</h2>
      </div>
      <div className="flex shrink-0 items-center gap-2 border-b px-4 py-2">
        <SearchField
          wrapperClassName="flex-1"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void search();
          }}
          placeholder="Search memory across projects..."
        />
        <Button
          variant="ghost"
          size="sm"
          disabled={searching}
          aria-label="Search"
          aria-busy={searching}
          onClick={() => void search()}
        >
          {searching ? <LoaderCircle size={14} className="animate-spin" /> : <RotateCw size={14} />}
        </Button>
      </div>
      {notInstalled ? (
        <div className="flex shrink-0 flex-col items-center gap-2 px-4 py-8 text-center text-xs text-muted-foreground">
          <Brain size={32} className="text-muted-foreground/50" aria-hidden />
          <p className="text-sm font-medium">nalvo-memory not installed</p>
          <p className="max-w-xs">Run the Nalvo installer to download the engineering memory server.</p>
        </div>
      ) : error !== "" ? (
        <div role="alert" className="shrink-0 whitespace-pre-wrap bg-destructive/10 px-4 py-2 text-xs text-destructive">
          {error}
        </div>
      ) : null}
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto p-4" data-testid="memory-list">
        {entries.length === 0 && !searching ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-xs text-muted-foreground">
            <Brain size={24} className="text-muted-foreground/50" aria-hidden />
            <span>Search memory or store your first decision</span>
          </div>
        ) : (
          entries.map((entry) => (
            <Card key={entry.id} data-type={entry.type} className="cursor-pointer hover:bg-accent/50">
              <CardHeader className="p-3 pb-1">
                <CardTitle className="flex items-center gap-2 text-sm">
                  {entry.type === "decision" ? (
                    <Lightbulb size={14} className="shrink-0 text-chart-1" aria-label="decision" />
                  ) : (
                    <FileText size={14} className="shrink-0 text-chart-2" aria-label={entry.type} />
                  )}
                  <span>{entry.title}</span>
                </CardTitle>
              </CardHeader>
              <CardContent className="p-3 pt-1">
                <p className="whitespace-pre-wrap text-xs text-muted-foreground">{entry.summary}</p>
              </CardContent>
            </Card>
          ))
        )}
      </div>
    </div>
  );
}

export default MemoryPanel;
