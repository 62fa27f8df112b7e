// The phone's CHAT tab: one conversation with a chosen model.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../../client/bridge";
import * as core from "../../client/core";
import { channel } from "../../client/index";
import { Markdown, Spinner } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { foldChat, history, isCloud, KEY, providerOf, type PhoneMessage } from "./phoneModel";
import { Alert, useModels, useStoredChoice } from "./PhoneParts";

export function ChatTab() {
  const { models, error: listError } = useModels();
  const [model, setModel] = useStoredChoice(KEY.model, models.map((m) => m.id));
  const [chatId, setChatId] = useState(() => crypto.randomUUID());
  const [messages, setMessages] = useState<PhoneMessage[]>([]);
  const [text, setText] = useState("");
  const [running, setRunning] = useState(false);
  const end = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    // Braced: newer browsers answer a scroll with a promise, which is no effect clean-up.
    end.current?.scrollIntoView?.({ block: "end" });
  }, [messages]);
  const cloud = model !== "" && isCloud(model, models);
  const provider = providerOf(model, models);
  const label = models.find((m) => m.id === model)?.label ?? model;

  const send = async () => {
    const t = text.trim();
    if (!t || !model || running) return;
    const sent = history(messages, t);
    const at = messages.length + 1;
    setMessages([...messages, { role: "user", content: t, error: false }, { role: "assistant", content: "", error: false }]);
    setText("");
    setRunning(true);
    const fold = (f: (m: PhoneMessage) => PhoneMessage) =>
      setMessages((list) => list.map((m, i) => (i === at ? f(m) : m)));
    const ch = channel<{ type?: unknown; text?: unknown; message?: unknown }>((ev) => fold((m) => foldChat(m, ev)));
    try {
      await core.chatSend(chatId, model, sent, {}, ch);
    } catch (e) {
      // STOP ends the answer where it stands; anything else replaces it with the failure.
      if ((e as { name?: string })?.name !== "AbortError") fold((m) => ({ ...m, content: errorText(e), error: true }));
    } finally {
      setRunning(false);
    }
  };
  const stop = () => void core.chatCancel(chatId).catch(() => {});

  return (
    <div className="phone-chat">
      <Alert text={listError} />
      <ModelSelect value={model} choices={models} onpick={setModel} />
      {cloud && <p className="hint amber">☁ Cloud model — your messages are sent to {provider}.</p>}
      <button
        type="button"
        className="btn ghost"
        disabled={messages.length === 0 && !running}
        onClick={() => {
          if (running) stop();
          setMessages([]);
          setChatId(crypto.randomUUID());
        }}
      >
        NEW
      </button>
      <div className="phone-thread" aria-label="Conversation">
        {messages.length === 0 ? (
          <p className="hint">
            {cloud ? `Cloud model via ${provider}. Your messages are sent to ${provider}.` : "Local models run on your computer. Nothing leaves it."}
          </p>
        ) : (
          messages.map((m, i) => (
            <div key={i} className={`phone-msg ${m.role}${m.error ? " red" : ""}`}>
              <div className="eyebrow">{m.role === "user" ? "YOU" : "MODEL"}</div>
              {m.role === "user" || m.error ? <p>{m.content}</p> : m.content === "" ? <Spinner /> : <Markdown text={m.content} />}
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      <textarea
        className="field"
        rows={2}
        aria-label="Message"
        value={text}
        disabled={!model}
        placeholder={`Message ${label || "a model"}…`}
        onChange={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {running ? (
        <button type="button" className="btn red" onClick={stop}>
          STOP
        </button>
      ) : (
        <button type="button" className="btn" disabled={!text.trim() || !model} onClick={() => void send()}>
          SEND
        </button>
      )}
    </div>
  );
}
