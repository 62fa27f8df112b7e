// "✗ DENY" and "✓ APPROVE" of one waiting approval, answered through the shared approvals feed;
// both are off while that answer is on its way.

import { useState } from "react";
import { resolveApproval } from "../../client/stores";
import { useAlive } from "../useAlive";

/** `denyOnly`: the item may only be denied here; its reason stands in for "✓ APPROVE". */
export function AnswerButtons({ id, denyOnly }: { id: string; denyOnly?: string }) {
  const alive = useAlive();
  const [sending, setSending] = useState(false);
  const answer = async (allow: boolean) => {
    setSending(true);
    await resolveApproval(id, allow);
    if (alive.current) setSending(false);
  };
  return (
    <div className="ag-actions">
      <button type="button" className="btn red" disabled={sending} onClick={() => void answer(false)}>
        ✗ DENY
      </button>
      {denyOnly ? (
        <span className="hint">{denyOnly}</span>
      ) : (
        <button type="button" className="btn" disabled={sending} onClick={() => void answer(true)}>
          ✓ APPROVE
        </button>
      )}
    </div>
  );
}
