// The phone's APPROVE tab: every question an agent or a flow waits on, answered from the phone.

import { useState } from "react";
import { usePoll } from "../../client/poll";
import { useStore } from "../../client/store";
import { approvalsFeed } from "../../client/stores";
import { Panel } from "../../ui/components";
import { AnswerButtons } from "../agents/AnswerButtons";
import { waitingText } from "../agents/harnesses";
import { approvalTitle, cutDetail, type ApprovalItem } from "./phoneModel";
import { Alert } from "./PhoneParts";

// The phone may deny a flow's shell step but not allow it: nobody at the computer would see it run.
const SHELL_ON_COMPUTER = "Approve shell steps on the computer.";

export function ApproveTab() {
  const feed = useStore(approvalsFeed);
  const [now, setNow] = useState(Date.now());
  usePoll(() => setNow(Date.now()), 1000, { now: false });
  const items = feed.items as ApprovalItem[];
  return (
    <div className="phone-approve">
      {items.length === 0 ? (
        <Panel title="APPROVALS">
          <p className="hint">Nothing is waiting for you. When an agent wants to write a file or run a command, it shows up here.</p>
        </Panel>
      ) : (
        items.map((a) => {
          const since = Date.parse(a.since ?? "");
          return (
            <Panel key={a.id} title={approvalTitle(a)} accent="var(--amber)">
              <div className="phone-approval" data-id={a.id}>
                <div>{a.source}</div>
                {Number.isFinite(since) && <div className="hint">waiting {waitingText(now - since)}</div>}
                <pre className="dim">{cutDetail(a.detail ?? "")}</pre>
                <AnswerButtons id={a.id} denyOnly={a.kind === "shell" ? SHELL_ON_COMPUTER : undefined} />
              </div>
            </Panel>
          );
        })
      )}
      <Alert text={feed.error} />
      <p className="hint">
        Approving here is the same as approving on the computer. Read only, Ask and Auto modes are decided on the computer and cannot be changed from this screen.
      </p>
    </div>
  );
}
