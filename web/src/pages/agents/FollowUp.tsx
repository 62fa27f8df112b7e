// The follow-up box under a finished run: what to do next, and on which harness and model.

import { useEffect, useId, useState } from "react";
import { followUp, type AgentSession } from "../../client/agents";
import { call, phoneCall, phoneViewNow } from "../../client/index";
import { phoneMayChange, phoneNoChangeNote } from "../remote/phoneModel";
import { useStore } from "../../client/store";
import { loadModelChoices, modelStatus } from "../../client/stores";
import { autoLabel, EXPERIMENTAL, HARNESSES, harnessName, OWN_MODEL_NAME } from "./harnesses";
import { WEB_WARN_URL, webDisabledReason } from "./LaunchForm";

export interface NextStep {
  harness: string;
  model: string;
  /** "" = the harness's default access. */
  access: string;
}

const MUST_CHOOSE = new Set(["cursor", "antigravity"]);

/** The access, harness and model a follow-up is sent with; harness and model only when they change. */
export function followUpArgs(
  run: { harness: string; model: string; access: string },
  next: NextStep,
  allowChanges: boolean,
): { access: string | null; choice: { harness: string; model: string } | null } {
  const same = next.harness === run.harness && next.model === run.model;
  let access: string | null = next.access || null;
  if (!access && run.access === "read_only" && allowChanges) access = next.harness === "wren" ? "ask" : "auto";
  return { access, choice: same ? null : { harness: next.harness, model: next.model } };
}

/** Why the follow-up cannot be sent yet; empty when it can. */
export function nextStepBlocker(run: { harness: string; access: string }, next: NextStep): string {
  if (next.harness !== run.harness && MUST_CHOOSE.has(next.harness) && run.access !== "read_only" && !next.access) return "Choose access…";
  return "";
}

/** Why a run with web access loses it on the next step (the launch form's reasons); empty when it keeps it. */
export function webOffNote(web: boolean, next: NextStep): string {
  if (!web) return "";
  const reason = webDisabledReason(next.harness, next.model.trim() ? "local" : "account");
  return reason ? `Web access turns off on ${harnessName(next.harness)}: ${reason}.` : "";
}

export function FollowUpBox({
  s,
  onSelect,
  text,
  setText,
  boxRef,
}: {
  s: AgentSession;
  onSelect: (id: string) => void;
  text: string;
  setText: (t: string) => void;
  boxRef: React.RefObject<HTMLTextAreaElement | null>;
}) {
  const ids = useId();
  const sm = s.summary;
  const [sending, setSending] = useState(false);
  const [allowChanges, setAllowChanges] = useState(true);
  const [installed, setInstalled] = useState<string[]>(["wren"]);
  const [next, setNext] = useState<NextStep>({ harness: sm.harness, model: sm.model, access: "" });
  const choices = useStore(modelStatus, (m) => m.choices);
  const readOnly = sm.access === "read_only";
  const removed = !!s.thread?.removed;
  const web = s.events.some((e) => e.event.type === "note" && typeof e.event.text === "string" && e.event.text.startsWith("🌐 WEB"));
  const phone = phoneViewNow();
  // The computer's saved access, which the phone may not widen ("ask" until it is known).
  const [agentAccess, setAgentAccess] = useState("ask");

  useEffect(() => {
    if (phone) {
      phoneCall<{ agent_access?: string }>("remote_me").then(
        (me) => setAgentAccess(typeof me?.agent_access === "string" ? me.agent_access : "ask"),
        () => {},
      );
    }
    if (choices.length === 0) void loadModelChoices();
    call<{ harness: string; installed: boolean }[]>("agent_harnesses").then(
      (h) => setInstalled(["wren", ...(Array.isArray(h) ? h.filter((x) => x.installed && x.harness !== "wren").map((x) => x.harness) : [])]),
      () => {},
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const offered = HARNESSES.filter((h) => installed.includes(h.id) || h.id === sm.harness);
  const local = choices.filter((m) => m.source === "local");
  const chooseHarness = (h: string) => {
    if (h === sm.harness) setNext({ harness: h, model: sm.model, access: "" });
    else setNext({ harness: h, model: h === "wren" ? (local[0]?.id ?? "") : "", access: "" });
  };
  const blocker = nextStepBlocker(sm, next);
  const switching = next.harness !== sm.harness;
  const name = harnessName(next.harness);
  const webOff = webOffNote(web, next);
  const mayChange = !phone || phoneMayChange(agentAccess, next.harness);

  const send = async () => {
    const t = text.trim();
    if (!t || sending || removed || blocker) return;
    setSending(true);
    const { access, choice } = followUpArgs(sm, next, allowChanges && mayChange);
    const id = await followUp(sm.id, t, access, choice);
    setSending(false);
    if (id) {
      setText("");
      onSelect(id);
    }
  };

  return (
    <div className="ag-follow">
      {removed && (
        <p className="hint amber">
          This run's copy was removed, so it cannot continue. Its branch {String(s.thread?.branch ?? "")} is still in your repository.
        </p>
      )}
      <textarea
        ref={boxRef}
        className="field"
        aria-label="Follow-up"
        rows={3}
        value={text}
        placeholder={readOnly ? "Tell it what to do next… for example: now build it" : "Ask for changes… for example: make the snacks glow"}
        onChange={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <div className="ag-row">
        <label className="label" htmlFor={`${ids}-h`}>
          NEXT STEP ON
        </label>
        <select id={`${ids}-h`} className="field" value={next.harness} onChange={(e) => chooseHarness(e.currentTarget.value)}>
          {offered.map((h) => (
            <option key={h.id} value={h.id}>
              {h.name}
              {EXPERIMENTAL.has(h.id) ? " (experimental)" : ""}
            </option>
          ))}
        </select>
        {OWN_MODEL_NAME.has(next.harness) ? (
          <input
            className="field"
            aria-label="Next step model"
            value={next.model}
            placeholder={next.harness === "opencode" ? "provider/model (empty = its default)" : "model (empty = its default)"}
            onChange={(e) => setNext({ ...next, model: e.currentTarget.value })}
          />
        ) : (
          <select className="field" aria-label="Next step model" value={next.model} onChange={(e) => setNext({ ...next, model: e.currentTarget.value })}>
            {next.harness !== "wren" && <option value="">Signed-in account</option>}
            {(next.harness === "wren" ? choices : local).map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
            {next.model && !choices.some((m) => m.id === next.model) && <option value={next.model}>{next.model}</option>}
          </select>
        )}
        {switching && next.harness !== "wren" && (
          <select className="field" aria-label="Next step access" value={next.access} onChange={(e) => setNext({ ...next, access: e.currentTarget.value })}>
            <option value="">{MUST_CHOOSE.has(next.harness) && !readOnly ? "Choose access…" : "Access: default"}</option>
            <option value="read_only">READ ONLY</option>
            <option value="auto">{autoLabel(next.harness)}</option>
          </select>
        )}
      </div>
      {switching && (
        <p className="hint">
          The thread continues on {name}
          {next.model ? ` · ${next.model}` : ""}; what was done so far goes along as context.
        </p>
      )}
      {switching && next.harness !== "wren" && sm.access === "ask" && (
        <p className="hint">{name} cannot ask first, so “ask before changes” becomes auto-approve edits (switching back restores it).</p>
      )}
      {webOff && <p className="hint">{webOff}</p>}
      {web && !webOff && <p className="hint amber">🌐 This run has web access. {WEB_WARN_URL}</p>}
      {readOnly && !mayChange && <p className="hint">{phoneNoChangeNote(agentAccess, next.harness)}</p>}
      {readOnly && mayChange && (
        <label className="check">
          <input type="checkbox" checked={allowChanges} onChange={(e) => setAllowChanges(e.currentTarget.checked)} /> Let the next step change files in this project
        </label>
      )}
      <button type="button" className="btn" disabled={sending || removed || !text.trim() || !!blocker} title={blocker || undefined} onClick={() => void send()}>
        {sending ? "SENDING…" : "SEND ↵"}
      </button>
      <p className="hint">
        {phone
          ? "The agent keeps what it already built and works from there."
          : "Enter sends · Shift+Enter for a new line. The agent keeps what it already built and works from there. Undo all still goes back to before the first run."}
      </p>
    </div>
  );
}
