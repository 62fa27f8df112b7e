// The chat page: saved conversations on the left, the open one on the right, one answer
// streaming at a time.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { randomUuid } from "../../ui/text";
import { channel, errorText } from "../../client/index";
import { chatCancel, chatSend, deleteChat, getChat, getSetting, listAllModels, listChats, listModels, saveChat } from "../../client/core";
import { usePoll } from "../../client/poll";
import { Store, useStore } from "../../client/store";
import { appStatus } from "../../client/stores";
import type { ChatSummary } from "../../client/types";
import { Markdown, Spinner } from "../../ui/components";
import { ConfirmDialog, ModalBox } from "../../ui/Dialog";
import { ModelSelect } from "../../ui/ModelSelect";
import { FileImage } from "../../ui/FileImage";
import {
  canRegenerate,
  chatOptions,
  chatReducer,
  cloudWarning,
  elapsed,
  entryLine,
  imageRefusal,
  initialChatState,
  isImageCommand,
  isStreamEvent,
  localEntry,
  mergeModels,
  metricsLine,
  newConversation,
  opened,
  outgoing,
  pickerNote,
  placeholder,
  renamed,
  roleLabel,
  stored,
  withFreshAnswer,
  withQuestion,
  type ChatAction,
  type ChatState,
  type Conversation,
  type Message,
} from "./chatModel";
import "./chat.css";
import { countOf } from "../../client/format";

const NEAR_END_PX = 120;
// How long to wait for the stream's final event once the call itself has answered.
const FINAL_EVENT_WAIT_MS = 5000;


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
                <FileImage path={p} />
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
  // The page's state lives in a store of its own, changed only through chatReducer; the async
  // work below reads it back at once with store.get().
  const store = useMemo(() => new Store<ChatState>(initialChatState), []);
  const dispatch = useCallback((a: ChatAction) => store.set(chatReducer(store.get(), a)), [store]);
  const s = useStore(store);
  const [now, setNow] = useState(() => Date.now());
  const renameDone = useRef(false);
  const list = useRef<HTMLDivElement | null>(null);
  const stick = useRef(true);
  const forceEnd = useRef(false);

  usePoll(() => setNow(Date.now()), 250, { now: false });

  const reloadList = useCallback(async () => {
    try {
      const got = await listChats();
      dispatch({ type: "chats", list: Array.isArray(got) ? got : [] });
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
    }
  }, [dispatch]);

  useEffect(() => {
    // Saved chats and local models show as soon as each answers; every provider's models come
    // with the combined list, which waits for the slowest provider.
    void reloadList();
    listModels().then(
      (got) => dispatch({ type: "local", models: Array.isArray(got) ? got.map(localEntry) : [] }),
      () => dispatch({ type: "local", models: [] }),
    );
    listAllModels().then(
      (got) => dispatch({ type: "all", models: Array.isArray(got) ? got : [] }),
      (e: unknown) => dispatch({ type: "allFailed", error: errorText(e) }),
    );
    void setting("default_model").then((value) => dispatch({ type: "defaultModel", value }));
    // The busy flag belongs to this page: leaving it while an answer streams must not leave the
    // rest of the program thinking a chat still runs.
    return () => {
      if (store.get().busy) appStatus.patch({ chatBusy: false });
    };
  }, [dispatch, reloadList, store]);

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
    if (store.get().busy) return;
    dispatch({ type: "error", text: "" });
    try {
      const c = opened(await getChat(id));
      if (!c) {
        dispatch({ type: "error", text: "That conversation is no longer saved." });
        await reloadList();
        return;
      }
      dispatch({ type: "open", conv: c });
      toEnd();
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
    }
  };

  /** Streams the answer to the conversation whose last message is an empty answer. */
  const ask = async (base: Conversation) => {
    const index = base.messages.length - 1;
    const [system, temperature, numCtx] = await Promise.all([setting("system_prompt"), setting("temperature"), setting("num_ctx")]);
    let ended = () => {};
    const finished = new Promise<void>((r) => (ended = r));
    const ch = channel<unknown>((raw) => {
      if (!isStreamEvent(raw)) return;
      dispatch({ type: "event", chatId: base.id, index, event: raw });
      if (raw.type === "done" || raw.type === "error") ended();
    });
    try {
      await chatSend(base.id, base.model, outgoing(base.messages.slice(0, index), system), chatOptions(temperature, numCtx), ch);
      // The final event may travel apart from the call's answer: give it a moment to arrive.
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([finished, new Promise<void>((r) => (timer = setTimeout(r, FINAL_EVENT_WAIT_MS)))]);
      clearTimeout(timer);
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
    } finally {
      ch.close();
    }
    dispatch({ type: "finish", base, at: new Date().toISOString() });
    appStatus.patch({ chatBusy: false });
    const done = store.get().conv;
    if (done && done.messages.length > 0) {
      try {
        await saveChat(stored(done));
      } catch (e) {
        dispatch({ type: "error", text: `Could not save chat: ${errorText(e)}` });
      }
    }
    await reloadList();
    toEnd();
  };

  const begin = (c: Conversation) => {
    dispatch({ type: "begin", conv: c, at: Date.now() });
    appStatus.patch({ chatBusy: true });
    toEnd();
    void ask(c);
  };

  const send = () => {
    const { input: text, busy, model, conv } = store.get();
    if (text.trim() === "" || busy || !model) return;
    if (isImageCommand(text)) {
      // No image provider is offered to this page yet, so every picture request is refused
      // with the advice; the composer keeps the text.
      dispatch({ type: "error", text: imageRefusal(text, null) ?? "" });
      return;
    }
    dispatch({ type: "input", text: "" });
    begin(withQuestion(conv ?? newConversation(randomUuid(), model, new Date()), text, model));
  };

  const beginRef = useRef(begin);
  beginRef.current = begin;
  const regenerate = useCallback(() => {
    const { conv: c, busy, model } = store.get();
    if (!c || busy || !canRegenerate(c)) return;
    beginRef.current(withFreshAnswer(c, model || c.model));
  }, [store]);

  const stop = async () => {
    const id = store.get().streamingId;
    if (!id) return;
    try {
      await chatCancel(id);
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
    }
  };

  const commitRename = async (id: string, text: string) => {
    if (renameDone.current) return;
    renameDone.current = true;
    dispatch({ type: "renaming", value: null });
    const title = renamed(text);
    if (title === null) return;
    try {
      const cur = store.get().conv;
      if (cur && cur.id === id) {
        dispatch({ type: "title", id, title });
        await saveChat(stored({ ...cur, title }));
      } else {
        const c = opened(await getChat(id));
        if (c) await saveChat(stored({ ...c, title }));
      }
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
    }
    await reloadList();
  };

  const startRename = (c: ChatSummary) => {
    renameDone.current = false;
    dispatch({ type: "renaming", value: { id: c.id, text: c.title } });
  };

  const confirmDelete = async () => {
    const target = store.get().deleting;
    dispatch({ type: "deleting", chat: null });
    if (!target) return;
    try {
      await deleteChat(target.id);
      dispatch({ type: "deleted", id: target.id });
    } catch (e) {
      dispatch({ type: "error", text: errorText(e) });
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
    if (!s.enlarged) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") dispatch({ type: "enlarge", path: null });
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [s.enlarged, dispatch]);

  const { conv, busy, streamingId, model, renaming, deleting, enlarged } = s;
  const models = useMemo(() => mergeModels(s.local, s.all), [s.local, s.all]);
  const messages = conv?.messages ?? [];
  const warning = model ? cloudWarning(model, models) : null;
  const enlarge = useCallback((path: string | null) => dispatch({ type: "enlarge", path }), [dispatch]);

  return (
    <div className="chat-page">
      <aside className="chat-side panel" aria-label="Conversations">
        <div className="chat-side-head">
          <h2 className="eyebrow">CHATS</h2>
          <button type="button" className="btn ghost sm" disabled={busy} onClick={() => dispatch({ type: "new" })}>
            + New
          </button>
        </div>
        {!s.chatsLoaded ? (
          <p className="dim chat-none">loading…</p>
        ) : s.chats.length === 0 ? (
          <p className="dim chat-none">No conversations yet.</p>
        ) : (
          <ul className="chat-list">
            {s.chats.map((c) => {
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
                      onChange={(e) => dispatch({ type: "renaming", value: { id: c.id, text: e.currentTarget.value } })}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") {
                          e.preventDefault();
                          void commitRename(c.id, renaming.text);
                        } else if (e.key === "Escape") {
                          e.preventDefault();
                          renameDone.current = true;
                          dispatch({ type: "renaming", value: null });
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
                    title={c.title}
                    onClick={() => void open(c.id)}
                    onDoubleClick={() => startRename(c)}
                  >
                    <span className="chat-title">{c.title}</span>
                    <span className="chat-meta dim">{entryLine(c, now)}</span>
                  </button>
                  <button type="button" className="icon" disabled={locked} aria-label={`Rename ${c.title}`} onClick={() => startRename(c)}>
                    ✎
                  </button>
                  <button
                    type="button"
                    className="icon red"
                    disabled={locked}
                    aria-label={`Delete ${c.title}`}
                    onClick={() => dispatch({ type: "deleting", chat: c })}
                  >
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
          <h2 className="chat-heading" title={conv ? conv.title : undefined}>
            {conv ? conv.title : "NEW CHAT"}
          </h2>
          <div className="chat-model">
            <ModelSelect label="MODEL" value={model} choices={models} disabled={busy} onpick={(id) => dispatch({ type: "pick", id })} />
            <p className="dim chat-note">{pickerNote(model, models)}</p>
            {s.allLoading && (
              <p className="dim chat-loading" role="status">
                <Spinner color="var(--cyan)" /> loading provider models…
              </p>
            )}
          </div>
        </div>

        {s.error && (
          <p className="chat-error red" role="alert">
            {s.error}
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
                  waitingFor={streamingThis && s.waiting ? elapsed(s.startedAt, now) : null}
                  busy={busy}
                  onRegenerate={regenerate}
                  onEnlarge={enlarge}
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
              placeholder={placeholder(!!model, null, s.localLoading || s.allLoading)}
              value={s.input}
              onChange={(e) => dispatch({ type: "input", text: e.currentTarget.value })}
              onKeyDown={onComposerKey}
            />
            {busy ? (
              <button type="button" className="btn red" onClick={() => void stop()}>
                ■ Stop
              </button>
            ) : (
              <button type="button" className="btn" disabled={!model || s.input.trim() === ""} onClick={send}>
                Send ⏎
              </button>
            )}
          </div>
        </div>
      </section>

      {deleting && (
        <ConfirmDialog
          title={`Delete “${deleting.title}”?`}
          body={`This conversation and its ${countOf(deleting.message_count, "message")} will be removed from this computer.`}
          confirmLabel="Delete"
          cancelLabel="Keep it"
          onConfirm={() => void confirmDelete()}
          onCancel={() => dispatch({ type: "deleting", chat: null })}
        />
      )}
      {enlarged && (
        <ModalBox onCancel={() => enlarge(null)} className="modal-back chat-enlarged" role="dialog" aria-modal="true" aria-label="Picture" onClick={() => enlarge(null)}>
          <FileImage path={enlarged} />
        </ModalBox>
      )}
    </div>
  );
}
