import { useRef } from "react";
import { isTurnRunning, useAppStore, type AgentRecord, type PendingPermission, type PlanEntry } from "@/store";
import { Composer, onDragOver, useAttachments } from "./Composer";
import { MessageList } from "./MessageList";
import { PermissionBar } from "./PermissionBar";
import { PlanBar } from "./PlanViews";
import { TurnRunningProvider } from "./TurnMotion";

const EMPTY_PLAN: PlanEntry[] = [];
const EMPTY_PERMISSIONS: PendingPermission[] = [];

export function ChatView({ agent }: { agent: AgentRecord }) {
  const plan = useAppStore((s) => s.plans[agent.id] ?? EMPTY_PLAN);
  const firstPermission = useAppStore((s) => (s.permissions[agent.id] ?? EMPTY_PERMISSIONS)[0]);
  const attachments = useAttachments();

  const listRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);

  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col" data-testid="chat-column">
      <TurnRunningProvider running={isTurnRunning(agent.status)}>
        {plan.length > 0 && <PlanBar entries={plan} agentId={agent.id} />}

        <MessageList agent={agent} listRef={listRef} stickRef={stickRef} onDragOver={onDragOver} onDrop={attachments.onDrop} />
      </TurnRunningProvider>

      {firstPermission && (
        <PermissionBar
          permission={firstPermission.params}
          onRespond={(outcome) => useAppStore.getState().respondPermission(agent.id, outcome)}
        />
      )}

      <Composer
        agent={agent}
        attachments={attachments}
        onSend={() => {
          // A message of one's own brings the list back to its end.
          stickRef.current = true;
        }}
      />
    </div>
  );
}
