// The chat page: saved conversations on the left, the open one on the right, one answer
// streaming at a time.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { channel, errorText, fileUrl } from "../../client/index";
import { chatCancel, chatSend, deleteChat, getChat, getSetting, listAllModels, listChats, saveChat } from "../../client/core";
import { appStatus } from "../../client/stores";
import type { ChatSummary, ModelEntry } from "../../client/types";
import { Markdown } from "../../ui/components";
import { ConfirmDialog } from "../../ui/Dialog";
import { ModelSelect } from "../../ui/ModelSelect";
import { useAlive } from "../useAlive";
import {
  applyEvent,
  canRegenerate,
  chatOptions,
  cloudWarning,
  dropEmptyAnswer,
  elapsed,
  entryLine,
  imageRefusal,
  isImageCommand,
  isStreamEvent,
  metricsLine,
  newConversation,
  opened,
  outgoing,
  pickerNote,
  placeholder,
  renamed,
  roleLabel,
  sortChats,
  startModel,
  stored,
  withFreshAnswer,
  withQuestion,
  type Conversation,
  type Message,
  type StreamEvent,
} from "./chatModel";
import "./chat.css";

const NEAR_END_PX = 120;
// How long to wait for the stream's final event once the call itself has answered.
const FINAL_EVENT_WAIT_MS = 5000;

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = ((b[6] as number) & 0x0f) | 0x40;
  b[8] = ((b[8] as number) & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

async function setting(key: string): Promise<unknown> {
  try {
    return await getSetting(key);
  } catch {
    return null;
  }
}

/**
 * One message. Kept apart so that the page's clock, which ticks four times a second, does not
 * format every answer again.
 */
const MessageView = memo(function MessageView({
  m,
  last,
  streaming,
  waitingFor,
  busy,
  onRegenerate,
  onEnlarge,
}: {
  m: Message;
  last: boolean;
  streaming: boolean;
  /** The elapsed seconds while the answer waits for its first piece of text. */
  waitingFor: string | null;
  busy: boolean;
  onRegenerate: () => void;
  onEnlarge: (path: string) => void;
}) {
  const isAnswer = m.role === "assistant";
  const line = metricsLine(m.metrics);
  let body: ReactNode;
  if (!isAnswer) body = <div className="chat-text">{m.content}</div>;
  else if (waitingFor !== null)
    body = (
      <div className="chat-waiting muted">
        <span>Thinking…</span> <span className="dim">{waitingFor}</span>
      </div>
    );
  else
    body = (
      <>
        {m.images && m.images.length > 0 && (
          <div className="chat-images">
            {m.images.map((p) => (
              <button key={p} type="button" className="chat-image" aria-label="Enlarge picture" onClick={() => onEnlarge(p)}>
                <img src={fileUrl(p)} alt="" />
              </button>
            ))}
          </div>
        )}
        {m.content !== "" ? <Markdown text={m.content} /> : !m.images?.length && <div className="dim">no text received</div>}
      </>
    );
  return (
    <article className={`chat-msg ${m.role}`} aria-label={roleLabel(m.role)}>
      <div className="eyebrow chat-role">{roleLabel(m.role)}</div>
      {isAnswer && m.thinking && (
        <details className="chat-thinking">
          <summary className="dim">thinking · {Array.from(m.thinking).length} chars</summary>
          <pre>{m.thinking}</pre>
        </details>
      )}
      {body}
      {isAnswer && !streaming && (
        <div className="chat-actions">
          <button type="button" className="btn ghost sm muted" onClick={() => void navigator.clipboard?.writeText(m.content).catch(() => {})}>
            Copy
          </button>
          {last && (
            <button type="button" className="btn ghost sm" disabled={busy} onClick={onRegenerate}>
              ↻ Regenerate
            </button>
          )}
          {line && <span className="dim chat-metrics">{line}</span>}
        </div>
      )}
    </article>
  );
});

export function ChatPage() {
  const alive = useAlive();
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [model, setModel] = useState("");
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [conv, setConvState] = useState<Conversation | null>(null);
  const convRef = useRef<Conversation | null>(null);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [streamingId, setStreamingId] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [startedAt, setStartedAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [error, setError] = useState("");
  const [input, setInput] = useState("");
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const renameDone = useRef(false);
  const [deleting, setDeleting] = useState<ChatSummary | null>(null);
  const [enlarged, setEnlarged] = useState<string | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const stick = useRef(true);
  const forceEnd = useRef(false);

  const setConv = useCallback((c: Conversation | null) => {
    convRef.current = c;
    setConvState(c);
  }, []);

  const setBusy = (b: boolean) => {
    busyRef.current = b;
    setBusyState(b);
    appStatus.patch({ chatBusy: b });
  };

  const reloadList = useCallback(async () => {
    try {
      const got = await listChats();
      if (alive.current) setChats(sortChats(Array.isArray(got) ? got : []));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [alive]);

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    void (async () => {
      let all: ModelEntry[] = [];
      try {
        const got = await listAllModels();
        all = Array.isArray(got) ? got : [];
      } catch (e) {
        if (alive.current) setError(`Could not load models: ${errorText(e)}`);
      }
      const def = await setting("default_model");
      if (!alive.current) return;
      setModels(all);
      setModel((cur) => cur || startModel(def, all));
      await reloadList();
    })();
    // The busy flag belongs to this page: leaving it while an answer streams must not leave the
    // rest of the program thinking a chat still runs.
    return () => {
      if (busyRef.current) appStatus.patch({ chatBusy: false });
    };
  }, [alive, reloadList]);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (forceEnd.current || stick.current) el.scrollTop = el.scrollHeight;
    forceEnd.current = false;
  });

  const onScroll = () => {
    const el = list.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX;
  };

  const toEnd = () => {
    forceEnd.current = true;
    stick.current = true;
  };

  const open = async (id: string) => {
    if (busyRef.current) return;
    setError("");
    try {
      const c = opened(await getChat(id));
      if (!alive.current) return;
      if (!c) {
        setError("That conversation is no longer saved.");
        await reloadList();
        return;
      }
      setConv(c);
      if (c.model) setModel(c.model);
      toEnd();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const startNew = () => {
    if (busyRef.current) return;
    setConv(null);
    setInput("");
    setError("");
  };

  /** Streams the answer to the conversation whose last message is an empty answer. */
  const ask = async (base: Conversation) => {
    const index = base.messages.length - 1;
    const [system, temperature, numCtx] = await Promise.all([setting("system_prompt"), setting("temperature"), setting("num_ctx")]);
    let ended = () => {};
    const finished = new Promise<void>((r) => (ended = r));
    const ch = channel<unknown>((raw) => {
      if (!isStreamEvent(raw)) return;
      const ev = raw as StreamEvent;
      const cur = convRef.current;
      if (cur && cur.id === base.id) {
        const { conv: next, folded } = applyEvent(cur, index, ev);
        if (folded) {
          setConv(next);
          if (folded.firstToken) setWaiting(false);
        }
      }
      if (ev.type === "error") setError(ev.message);
      if (ev.type === "done" || ev.type === "error") ended();
    });
    try {
      await chatSend(base.id, base.model, outgoing(base.messages.slice(0, index), system), chatOptions(temperature, numCtx), ch);
      // The final event may travel apart from the call's answer: give it a moment to arrive.
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([finished, new Promise<void>((r) => (timer = setTimeout(r, FINAL_EVENT_WAIT_MS)))]);
      clearTimeout(timer);
    } catch (e) {
      setError(errorText(e));
    } finally {
      ch.close();
    }
    const last = convRef.current && convRef.current.id === base.id ? convRef.current : base;
    const done = { ...dropEmptyAnswer(last), updated_at: new Date().toISOString() };
    if (alive.current) {
      setConv(done);
      setWaiting(false);
      setStreamingId(null);
    }
    setBusy(false);
    if (done.messages.length > 0) {
      try {
        await saveChat(stored(done));
      } catch (e) {
        if (alive.current) setError(`Could not save chat: ${errorText(e)}`);
      }
    }
    await reloadList();
    if (alive.current) toEnd();
  };

  const begin = (c: Conversation) => {
    setConv(c);
    setBusy(true);
    setStreamingId(c.id);
    setWaiting(true);
    setStartedAt(Date.now());
    setError("");
    toEnd();
    void ask(c);
  };

  const send = () => {
    const text = input;
    if (text.trim() === "" || busyRef.current || !model) return;
    if (isImageCommand(text)) {
      // No image provider is offered to this page yet, so every picture request is refused
      // with the advice; the composer keeps the text.
      setError(imageRefusal(text, null) ?? "");
      return;
    }
    setInput("");
    const base = convRef.current ?? newConversation(randomId(), model, new Date());
    begin(withQuestion(base, text, model));
  };

  const modelRef = useRef(model);
  modelRef.current = model;
  const beginRef = useRef(begin);
  beginRef.current = begin;
  const regenerate = useCallback(() => {
    const c = convRef.current;
    if (!c || busyRef.current || !canRegenerate(c)) return;
    beginRef.current(withFreshAnswer(c, modelRef.current || c.model));
  }, []);

  const stop = async () => {
    if (!streamingId) return;
    try {
      await chatCancel(streamingId);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const commitRename = async (id: string, text: string) => {
    if (renameDone.current) return;
    renameDone.current = true;
    setRenaming(null);
    const title = renamed(text);
    if (title === null) return;
    try {
      const cur = convRef.current;
      if (cur && cur.id === id) {
        const next = { ...cur, title };
        setConv(next);
        await saveChat(stored(next));
      } else {
        const c = opened(await getChat(id));
        if (c) await saveChat(stored({ ...c, title }));
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    await reloadList();
  };

  const startRename = (c: ChatSummary) => {
    renameDone.current = false;
    setRenaming({ id: c.id, text: c.title });
  };

  const confirmDelete = async () => {
    const target = deleting;
    setDeleting(null);
    if (!target) return;
    try {
      await deleteChat(target.id);
      if (convRef.current?.id === target.id) startNew();
    } catch (e) {
      setError(errorText(e));
    }
    await reloadList();
  };

  const onComposerKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  useEffect(() => {
    if (!enlarged) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") setEnlarged(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [enlarged]);

  const messages = conv?.messages ?? [];
  const warning = model ? cloudWarning(model, models) : null;

  return (
    <div className="chat-page">
      <aside className="chat-side panel" aria-label="Conversations">
        <div className="chat-side-head">
          <h2 className="eyebrow">CHATS</h2>
          <button type="button" className="btn ghost sm" disabled={busy} onClick={startNew}>
            + New
          </button>
        </div>
        {chats.length === 0 ? (
          <p className="dim chat-none">No conversations yet.</p>
        ) : (
          <ul className="chat-list">
            {chats.map((c) => {
              const locked = busy && c.id !== streamingId;
              const current = conv?.id === c.id;
              if (renaming?.id === c.id) {
                return (
                  <li key={c.id} className="chat-entry editing">
                    <input
                      className="field wide"
                      aria-label="Conversation title"
                      autoFocus
                      value={renaming.text}
                      onChange={(e) => setRenaming({ id: c.id, text: e.currentTarget.value })}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") {
                          e.preventDefault();
                          void commitRename(c.id, renaming.text);
                        } else if (e.key === "Escape") {
                          e.preventDefault();
                          renameDone.current = true;
                          setRenaming(null);
                        }
                      }}
                      onBlur={() => void commitRename(c.id, renaming.text)}
                    />
                  </li>
                );
              }
              return (
                <li key={c.id} className={`chat-entry${current ? " cur" : ""}`}>
                  <button
                    type="button"
                    className="chat-open"
                    disabled={locked}
                    aria-current={current ? "true" : undefined}
                    onClick={() => void open(c.id)}
                    onDoubleClick={() => startRename(c)}
                  >
                    <span className="chat-title">{c.title}</span>
                    <span className="chat-meta dim">{entryLine(c, now)}</span>
                  </button>
                  <button type="button" className="icon" disabled={locked} aria-label={`Rename ${c.title}`} onClick={() => startRename(c)}>
                    ✎
                  </button>
                  <button type="button" className="icon red" disabled={locked} aria-label={`Delete ${c.title}`} onClick={() => setDeleting(c)}>
                    ✕
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </aside>

      <section className="chat-main" aria-label="Conversation">
        <div className="chat-head">
          <h2 className="chat-heading">{conv ? conv.title : "NEW CHAT"}</h2>
          <div className="chat-model">
            <ModelSelect label="MODEL" value={model} choices={models} disabled={busy} onpick={(id) => id && setModel(id)} />
            <p className="dim chat-note">{pickerNote(model, models)}</p>
          </div>
        </div>

        {error && (
          <p className="chat-error red" role="alert">
            {error}
          </p>
        )}

        <div className="chat-messages" ref={list} onScroll={onScroll} aria-live="polite">
          {messages.length === 0 ? (
            <pre className="chat-ready panel">▍ ready. ask something.</pre>
          ) : (
            messages.map((m, i) => {
              const last = i === messages.length - 1;
              const streamingThis = busy && streamingId === conv?.id && last;
              return (
                <MessageView
                  key={i}
                  m={m}
                  last={last}
                  streaming={streamingThis}
                  waitingFor={streamingThis && waiting ? elapsed(startedAt, now) : null}
                  busy={busy}
                  onRegenerate={regenerate}
                  onEnlarge={setEnlarged}
                />
              );
            })
          )}
        </div>

        <div className="chat-composer">
          {warning && <p className="amber chat-cloud">{warning}</p>}
          <div className="chat-compose-row">
            <textarea
              className="field chat-input"
              aria-label="Message"
              rows={3}
              placeholder={placeholder(!!model, null)}
              value={input}
              onChange={(e) => setInput(e.currentTarget.value)}
              onKeyDown={onComposerKey}
            />
            {busy ? (
              <button type="button" className="btn red" onClick={() => void stop()}>
                ■ Stop
              </button>
            ) : (
              <button type="button" className="btn" disabled={!model || input.trim() === ""} onClick={send}>
                Send ⏎
              </button>
            )}
          </div>
        </div>
      </section>

      {deleting && (
        <ConfirmDialog
          title={`Delete “${deleting.title}”?`}
          body={`This conversation and its ${deleting.message_count} messages will be removed from this computer.`}
          confirmLabel="Delete"
          cancelLabel="Keep it"
          onConfirm={() => void confirmDelete()}
          onCancel={() => setDeleting(null)}
        />
      )}
      {enlarged && (
        <div className="modal-back chat-enlarged" role="dialog" aria-label="Picture" onClick={() => setEnlarged(null)}>
          <img src={fileUrl(enlarged)} alt="" />
        </div>
      )}
    </div>
  );
}
