// The docked terminals: every item stays mounted (its shell keeps running); only the current
// one shows, and only on the agents page.
import { useEffect } from "react";
import { useLocation } from "react-router";
import { agentSessions } from "../../client/agents";
import { useStore } from "../../client/store";
import { currentTerminalKey, pruneRunTerminals, terminalDock } from "../terminalDock";
import { TerminalPanel } from "./TerminalPanel";

export function TerminalDock() {
  const { pathname } = useLocation();
  const dock = useStore(terminalDock);

  useEffect(
    () =>
      agentSessions.subscribe(() => {
        const sessions = agentSessions.get().sessions;
        pruneRunTerminals((runId) => runId in sessions);
      }),
    [],
  );

  const onAgents = pathname.replace(/\/+$/, "") === "/agents";
  const current = onAgents ? currentTerminalKey(dock) : null;
  const items = Object.entries(dock.items);
  if (items.length === 0) return null;
  return (
    <div className="terminal-dock">
      {items.map(([key, item]) => (
        <TerminalPanel key={key} itemKey={key} item={item} visible={key === current} />
      ))}
    </div>
  );
}
