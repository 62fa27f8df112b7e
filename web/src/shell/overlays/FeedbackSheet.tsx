// The feedback sheet: a message of a kind (or a crash report), the diagnostics shown exactly as
// they would be sent, and three ways out: a mail draft, the clipboard, or a saved file.

import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { call, errorText } from "../../client/index";
import { platformReveal } from "../../client/core";
import { useStore } from "../../client/store";
import { BlockText } from "../../ui/components";
import { saveText } from "../../ui/picker";
import { useAlive } from "../../pages/useAlive";
import { Sheet } from "./Sheet";
import { crash, dismissCrash } from "./platform";

export const FEEDBACK_ADDRESS = "feedback@morrowvane.app";
const NOTE_MS = 6000;

type Kind = "BUG" | "IDEA" | "LOVE";
const KINDS: { kind: Kind; hint: string; placeholder: string }[] = [
  { kind: "BUG", hint: "something's broken", placeholder: "What happened, and what did you expect?" },
  { kind: "IDEA", hint: "something you wish it did", placeholder: "What should it do?" },
  { kind: "LOVE", hint: "something you like", placeholder: "What do you like?" },
];

/** The version named by the diagnostics ("… Vesk Edition 0.2.8 …"), else "?". */
export function versionOf(diagnostics: string): string {
  const m = /Vesk Edition\s+(\S+)/.exec(diagnostics);
  return m?.[1] ?? "?";
}

export function reportParts(args: { kind: Kind | "CRASH"; message: string; diagnostics: string | null; crashText: string | null }) {
  const subject = `Morrowvane Vesk ${args.kind} · v${versionOf(args.diagnostics ?? "")}`;
  let section = args.diagnostics !== null ? `--- diagnostics ---\n${args.diagnostics}` : "(diagnostics off)";
  if (args.crashText !== null) section += `\n\n--- crash report ---\n${args.crashText}`;
  const report = `${subject}\n\n${args.message.trim() || "(no message)"}\n\n${section}`;
  return { subject, section, report };
}

export function FeedbackSheet({ fromCrash, onClose }: { fromCrash: boolean; onClose: () => void }) {
  const alive = useAlive();
  const { pathname } = useLocation();
  const report = useStore(crash);
  const attached = fromCrash && report ? report.text : null;
  const [kind, setKind] = useState<Kind>("BUG");
  const [message, setMessage] = useState("");
  const [withDiag, setWithDiag] = useState(true);
  const [diag, setDiag] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [path, setPath] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const noteTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    call<string>("feedback_diagnostics", { page: pathname })
      .then((d) => alive.current && setDiag(d))
      .catch((e) => alive.current && setDiag(`(could not collect diagnostics: ${errorText(e)})`));
    // Only when the sheet opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => () => clearTimeout(noteTimer.current), []);

  const say = (text: string) => {
    setNote(text);
    clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => alive.current && setNote(""), NOTE_MS);
  };
  const parts = reportParts({ kind: attached !== null ? "CRASH" : kind, message, diagnostics: withDiag ? (diag ?? "collecting…") : null, crashText: attached });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(parts.report);
      return true;
    } catch {
      return false;
    }
  };

  const send = async () => {
    setSending(true);
    const copied = await copy();
    try {
      const r = await call<{ path: string }>("feedback_mail", { subject: parts.subject, message, report: parts.report, isCrash: attached !== null });
      if (!alive.current) return;
      setPath(r.path);
      if (attached !== null) await dismissCrash();
      say(`Mail draft opened${copied ? "; the full report is on your clipboard" : ""} and saved as a file. Press Send in your mail app.`);
    } catch (e) {
      if (alive.current) say(errorText(e));
    }
    if (alive.current) setSending(false);
  };
  const save = async () => {
    try {
      const saved = await saveText("Morrowvane-report.txt", parts.report);
      if (!saved || !alive.current) return;
      setPath(saved);
      say(`saved ${saved.split("/").pop()}. Attach it to an email to ${FEEDBACK_ADDRESS}`);
      if (attached !== null) await dismissCrash();
    } catch (e) {
      if (alive.current) say(`save failed: ${errorText(e)}`);
    }
  };

  const placeholder = attached !== null ? "What were you doing when it crashed? (optional)" : KINDS.find((k) => k.kind === kind)!.placeholder;
  return (
    <Sheet title={attached !== null ? "Crash report" : "Feedback"} accent={attached !== null ? "var(--amber)" : "var(--mint)"} onClose={onClose}>
      <div className="sheet-head">
        {attached !== null ? <BlockText text="CRASH" size={7} from="var(--amber)" to="var(--red)" /> : <BlockText text="FEEDBACK" size={7} from="var(--mint)" to="var(--cyan)" />}
        <button type="button" className="btn ghost" onClick={onClose}>
          CLOSE
        </button>
      </div>
      <p>
        {attached !== null
          ? "> Morrowvane crashed last time. Sending the report helps get it fixed. Add what you were doing if you remember."
          : "> Tell us what is broken, what you wish it did, or what you love."}
      </p>
      {attached === null && (
        <div role="radiogroup" aria-label="Kind" className="quick-row">
          {KINDS.map((k) => (
            <button key={k.kind} type="button" role="radio" aria-checked={kind === k.kind} className="btn ghost" title={k.hint} onClick={() => setKind(k.kind)}>
              {kind === k.kind ? "◉" : "○"} {k.kind}
            </button>
          ))}
        </div>
      )}
      <label className="sheet-field">
        YOUR MESSAGE
        <textarea className="field" rows={5} placeholder={placeholder} value={message} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <label className="field-inline">
        <input type="checkbox" checked={withDiag} onChange={(e) => setWithDiag(e.target.checked)} /> Include diagnostics (shown below; nothing else is sent)
      </label>
      <pre className={`feedback-preview${withDiag ? "" : " dim"}`} aria-label="Exactly what the report contains">
        {parts.section}
      </pre>
      <div className="quick-row">
        <button type="button" className="btn" disabled={sending || (!message.trim() && attached === null)} onClick={() => void send()}>
          ✉ SEND WITH MAIL
        </button>
        <button
          type="button"
          className="btn ghost"
          onClick={() =>
            void copy().then((ok) => say(ok ? `copied. Paste it into an email to ${FEEDBACK_ADDRESS}` : "the clipboard is blocked here: use SAVE REPORT instead"))
          }
        >
          COPY REPORT
        </button>
        <button type="button" className="btn ghost" onClick={() => void save()}>
          SAVE REPORT…
        </button>
        {path && (
          <button type="button" className="btn ghost" onClick={() => void platformReveal(path).catch(() => {})}>
            SHOW FILE
          </button>
        )}
      </div>
      {note && (
        <p className="hint" role="status">
          {note}
        </p>
      )}
      <p className="hint">
        Reports go to {FEEDBACK_ADDRESS}. Home-folder paths and API keys are removed first, and nothing is sent by the program itself: SEND opens your mail app with a
        draft; on webmail, copy or save the report instead.
      </p>
    </Sheet>
  );
}
