// The quick-ask window's page: one question to the default model, its answer as it streams, the
// number of agent runs waiting for an approval, and ways into the main window. Nothing is
// saved unless the answer is opened in Chat.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { call, channel, errorText, listen } from "../../client/index";
import { chatCancel, chatSend, getSetting, listModels, ollamaStatus, saveChat } from "../../client/core";
import { documentVisible } from "../../client/poll";
import { Spinner } from "../../ui/components";
import { randomUuid } from "../../ui/text";
import { useAlive } from "../useAlive";

interface Exchange {
  chatId: string;
  question: string;
  answer: string;
}

/** The model's short name: the part after the last "::". */
export function shortModel(id: string): string {
  const at = id.lastIndexOf("::");
  return at < 0 ? id : id.slice(at + 2);
}

export function waitingText(n: number): string {
  return `${n} AGENT${n === 1 ? "" : "S"} WAITING ▸`;
}

const REFRESH_MS = 3000;
const openMain = (path: string | null) => call("platform_open_main", { path }).catch(() => {});
const hideQuick = () => call("platform_hide_quick").catch(() => {});

export function QuickPage() {
  const alive = useAlive();
  const box = useRef<HTMLTextAreaElement>(null);
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [model, setModel] = useState("");
  const [connected, setConnected] = useState(false);
  const [provider, setProvider] = useState("");
  const [waiting, setWaiting] = useState(0);
  const [copied, setCopied] = useState(false);
  const [last, setLast] = useState<Exchange | null>(null);
  const busyRef = useRef(false);

  const refresh = useCallback(async () => {
    let up = false;
    try {
      up = (await ollamaStatus()).connected;
    } catch {
      up = false;
    }
    let id = "";
    try {
      const stored = await getSetting<string>("default_model");
      if (typeof stored === "string") id = stored;
    } catch {
      /* none */
    }
    if (!id && up) {
      try {
        id = (await listModels())[0]?.name ?? "";
      } catch {
        id = "";
      }
    }
    let providerName = "";
    if (id.includes("::")) {
      const pid = id.slice(0, id.indexOf("::"));
      try {
        const list = await call<{ id: string; name?: string }[]>("list_providers");
        providerName = list.find((p) => p.id === pid)?.name ?? pid;
      } catch {
        providerName = pid;
      }
    }
    let n = 0;
    try {
      const runs = await call<{ state?: string; summary?: { state?: string } }[]>("agent_list");
      n = runs.filter((r) => (r.summary?.state ?? r.state) === "waiting_approval").length;
    } catch {
      n = 0;
    }
    if (!alive.current) return;
    setConnected(up);
    setModel(id);
    setProvider(providerName);
    setWaiting(n);
  }, [alive]);

  useEffect(() => {
    void refresh();
    box.current?.focus();
    const t = setInterval(() => {
      if (documentVisible() && !busyRef.current) void refresh();
    }, REFRESH_MS);
    const off = listen("platform://quick-shown", () => {
      void refresh();
      box.current?.focus();
      box.current?.select();
    });
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") void hideQuick();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearInterval(t);
      off();
      window.removeEventListener("keydown", onKey);
    };
  }, [refresh]);

  const ask = async () => {
    const q = question.trim();
    if (!q || !model || busyRef.current) return;
    const chatId = randomUuid();
    setAnswer("");
    setError("");
    setBusy(true);
    busyRef.current = true;
    let text = "";
    setLast({ chatId, question: q, answer: "" });
    const ch = channel<{ type: string; text?: string; message?: string }>((ev) => {
      if (!alive.current) return;
      if (ev.type === "token" && typeof ev.text === "string") {
        text += ev.text;
        setAnswer(text);
        setLast({ chatId, question: q, answer: text });
      } else if (ev.type === "error") {
        setError(ev.message ?? "The model failed.");
      }
    });
    try {
      await chatSend(chatId, model, [{ role: "user", content: q }], { think: false }, ch);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    busyRef.current = false;
    if (alive.current) setBusy(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (!e.shiftKey || e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void ask();
    }
  };

  const openInChat = async () => {
    if (!last) return;
    const now = new Date().toISOString();
    try {
      await saveChat({
        id: last.chatId,
        title: last.question.slice(0, 60),
        model,
        created_at: now,
        updated_at: now,
        messages: [
          { role: "user", content: last.question },
          { role: "assistant", content: last.answer },
        ],
      });
    } catch {
      /* opened all the same */
    }
    await openMain("/chat");
    await hideQuick();
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(answer);
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 1500);
    } catch {
      /* the clipboard is blocked */
    }
  };

  const finished = !busy && !!last && answer !== "";
  const shown = error || answer || (!model ? "No model yet. Open Morrowvane to set one up." : busy ? "…" : "Answers appear here. Nothing is saved unless you open it in Chat.");
  return (
    <div className="pg quick-page">
      <header className="quick-head">
        <b>MORROWVANE</b> <span className="dim">QUICK ASK</span>{" "}
        <span className={connected ? "mint" : "dim"} aria-label={connected ? "runtime connected" : "runtime not connected"}>
          ●
        </span>{" "}
        <span title={model || undefined}>{model ? shortModel(model) : "no model"}</span>
      </header>
      {provider && <p className="hint">☁ your question is sent to {provider}</p>}
      <textarea
        ref={box}
        rows={3}
        aria-label="Question"
        placeholder="Ask a model…  (Enter to ask, Shift+Enter for a new line)"
        value={question}
        onChange={(e) => setQuestion(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="quick-row">
        {busy ? (
          <button type="button" className="btn" onClick={() => last && void chatCancel(last.chatId).catch(() => {})}>
            <Spinner /> STOP
          </button>
        ) : (
          <button type="button" className="btn" disabled={!question.trim() || !model} onClick={() => void ask()}>
            ASK
          </button>
        )}
        <button type="button" className="btn ghost" title="Esc" onClick={() => void hideQuick()}>
          CLOSE
        </button>
      </div>
      <div className={`quick-answer${error ? " error-line" : ""}`} aria-live="polite" role={error ? "alert" : undefined}>
        {shown}
      </div>
      <div className="quick-row">
        {finished && (
          <>
            <button type="button" className="btn ghost" onClick={() => void copy()}>
              {copied ? "COPIED" : "COPY"}
            </button>
            <button type="button" className="btn ghost" onClick={() => void openInChat()}>
              OPEN IN CHAT
            </button>
          </>
        )}
        {waiting > 0 && (
          <button type="button" className="btn amber" onClick={() => void openMain("/agents")}>
            {waitingText(waiting)}
          </button>
        )}
        <button type="button" className="btn ghost" onClick={() => void openMain(null)}>
          OPEN APP
        </button>
      </div>
    </div>
  );
}
