import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Bridge } from "../../client/bridge";
import { useTransportForTests } from "../../client/index";
import { appStatus } from "../../client/stores";
import { button, click, renderAt, settle } from "../../testing/render";
import { forgetMetaForTests } from "../../ui/modelPicker";
import { ChatPage } from "./ChatPage";
import type { Conversation, StreamEvent } from "./chatModel";

type Call = { cmd: string; args: Record<string, unknown> };

// A back end behind the real bridge: chat_send plays `script` on the call's channel (or, with
// `hold`, waits for chat_cancel and then ends with done), saved chats live in `saved`.
// With `slowProviders`, list_all_models answers only when `releaseProviders` is called.
function backEnd(opts: {
  script?: StreamEvent[];
  hold?: boolean;
  settings?: Record<string, unknown>;
  chats?: Conversation[];
  slowProviders?: boolean;
}) {
  const calls: Call[] = [];
  const saved = new Map<string, Conversation>();
  for (const c of opts.chats ?? []) saved.set(c.id, c);
  let release: (() => void) | null = null;
  let releaseProviders = () => {};
  const bridge: Bridge = new Bridge((text) => {
    const m = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    calls.push({ cmd: m.cmd, args: m.args });
    const reply = (value: unknown) => bridge.receive({ kind: "reply", id: m.id, ok: true, value });
    const fail = (error: string) => bridge.receive({ kind: "reply", id: m.id, ok: false, error });
    queueMicrotask(() => {
      switch (m.cmd) {
        case "list_models":
          return reply([{ name: "llama3:8b", size: 1, modified_at: "", family: "", parameter_size: "", quantization: "" }]);
        case "list_all_models": {
          const all = [
            { id: "llama3:8b", label: "llama3:8b", source: "local", provider_id: null, provider_name: null, context_length: null },
            { id: "cloud1::gpt-x", label: "gpt-x", source: "cloud", provider_id: "cloud1", provider_name: "Cloud One", context_length: 8192 },
          ];
          if (!opts.slowProviders) return reply(all);
          releaseProviders = () => reply(all);
          return;
        }
        case "get_setting":
          return reply(opts.settings?.[m.args.key as string] ?? null);
        case "list_chats":
          return reply(
            [...saved.values()].map((c) => ({ id: c.id, title: c.title, model: c.model, message_count: c.messages.length, updated_at: c.updated_at })),
          );
        case "get_chat":
          return reply(saved.get(m.args.id as string) ?? null);
        case "save_chat": {
          const c = m.args.chat as Conversation;
          saved.set(c.id, c);
          return reply(null);
        }
        case "chat_send": {
          const ch = (m.args.onEvent as { __channel: number }).__channel;
          let seq = 0;
          const emit = (data: StreamEvent) => bridge.receive({ kind: "channel", channel: ch, seq: seq++, data });
          if (opts.hold) {
            release = () => {
              emit({ type: "done", metrics: { eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 12 } });
              reply(null);
            };
            return;
          }
          for (const ev of opts.script ?? []) emit(ev);
          return reply(null);
        }
        case "chat_cancel":
          release?.();
          return reply(null);
        default:
          return fail(`Unknown command ${m.cmd}.`);
      }
    });
  });
  useTransportForTests({ bridge });
  return { calls, saved, releaseProviders: () => releaseProviders() };
}

async function type(host: HTMLElement, text: string) {
  const box = host.querySelector("textarea") as HTMLTextAreaElement;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    set?.call(box, text);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
  return box;
}

async function enter(box: HTMLElement) {
  await act(async () => {
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  });
  await settle(30);
}

let unmount = () => {};
beforeEach(() => forgetMetaForTests());
afterEach(() => unmount());

describe("chat page", () => {
  it("streams an answer, saves it with its metrics but not its thinking, and lists it", async () => {
    const metrics = { eval_count: 2, tokens_per_second: 20, time_to_first_token_ms: 50, total_ms: 400 };
    const be = backEnd({
      script: [
        { type: "thinking", text: "hmm" },
        { type: "token", text: "Hello" },
        { type: "token", text: " there" },
        { type: "done", metrics },
      ],
      settings: { system_prompt: "Be kind.", temperature: 0.5, num_ctx: 4096 },
    });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    await enter(await type(r.host, "Say hello"));

    const send = be.calls.find((c) => c.cmd === "chat_send");
    expect(send?.args.model).toBe("llama3:8b");
    expect(send?.args.messages).toEqual([
      { role: "system", content: "Be kind." },
      { role: "user", content: "Say hello" },
    ]);
    expect(send?.args.options).toEqual({ temperature: 0.5, num_ctx: 4096 });

    const [chat] = [...be.saved.values()];
    expect(chat?.title).toBe("Say hello");
    expect(chat?.messages).toEqual([
      { role: "user", content: "Say hello" },
      { role: "assistant", content: "Hello there", metrics },
    ]);
    expect(r.host.querySelector(".chat-heading")?.textContent).toBe("Say hello");
    expect(r.host.querySelector(".chat-metrics")?.textContent).toBe("20.0 tok/s  ·  TTFT 50 ms  ·  2 tokens");
    expect(r.host.querySelector(".chat-thinking summary")?.textContent).toBe("thinking · 3 chars");
    expect(r.host.querySelector(".chat-entry .chat-title")?.textContent).toBe("Say hello");
    expect((r.host.querySelector("textarea") as HTMLTextAreaElement).value).toBe("");
    expect(appStatus.get().chatBusy).toBe(false);
  });

  it("a stopped stream that produced nothing saves only the question", async () => {
    const be = backEnd({ hold: true });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    await enter(await type(r.host, "Tell me a long story"));
    expect(r.host.textContent).toContain("Thinking…");
    expect(appStatus.get().chatBusy).toBe(true);
    expect(button(r.host, "+ New")?.disabled).toBe(true);

    await click(button(r.host, "■ Stop"));
    await settle(30);
    const cancel = be.calls.find((c) => c.cmd === "chat_cancel");
    const send = be.calls.find((c) => c.cmd === "chat_send");
    expect(cancel?.args.chatId).toBe(send?.args.chatId);
    const [chat] = [...be.saved.values()];
    expect(chat?.messages).toEqual([{ role: "user", content: "Tell me a long story" }]);
    expect(appStatus.get().chatBusy).toBe(false);
  });

  it("an error event shows on the error line and the question is still saved", async () => {
    const be = backEnd({ script: [{ type: "error", message: "Ollama: model 'llama3:8b' not found" }] });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    await enter(await type(r.host, "hi"));
    expect(r.host.querySelector(".chat-error")?.textContent).toBe("Ollama: model 'llama3:8b' not found");
    expect([...be.saved.values()][0]?.messages).toEqual([{ role: "user", content: "hi" }]);
  });

  it("an image command keeps the text and asks for an image model; /images goes to the model", async () => {
    const be = backEnd({ script: [{ type: "token", text: "ok" }, { type: "done", metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: 1, total_ms: 1 } }] });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    const box = await type(r.host, "/IMAGE a lighthouse");
    await enter(box);
    expect(r.host.querySelector(".chat-error")?.textContent).toMatch(/^\/image needs an image model/);
    expect(box.value).toBe("/IMAGE a lighthouse");
    expect(be.calls.some((c) => c.cmd === "chat_send")).toBe(false);

    await enter(await type(r.host, "/images of cats"));
    const send = be.calls.find((c) => c.cmd === "chat_send");
    expect(send?.args.messages).toEqual([{ role: "user", content: "/images of cats" }]);
  });

  it("regenerate asks again without the old answer and saves the new one", async () => {
    const be = backEnd({ script: [{ type: "token", text: "again" }, { type: "done", metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: 1, total_ms: 1 } }] });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    await enter(await type(r.host, "Q"));
    await click(button(r.host, "↻ Regenerate"));
    await settle(30);
    const sends = be.calls.filter((c) => c.cmd === "chat_send");
    expect(sends).toHaveLength(2);
    expect(sends[1]?.args.messages).toEqual([{ role: "user", content: "Q" }]);
    expect(sends[1]?.args.chatId).toBe(sends[0]?.args.chatId);
    expect([...be.saved.values()][0]?.messages.map((m) => m.content)).toEqual(["Q", "again"]);
  });

  it("renames a conversation that is not open by reading it first; a blank title is ignored", async () => {
    const other: Conversation = {
      id: "old",
      title: "Old title",
      model: "llama3:8b",
      messages: [{ role: "user", content: "x" }, { role: "assistant", content: "y" }],
      created_at: "2026-01-01T00:00:00Z",
      updated_at: "2026-01-01T00:00:00Z",
    };
    const be = backEnd({ chats: [other] });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    const rename = async (text: string) => {
      await click(r.host.querySelector("[aria-label='Rename Old title']"));
      const field = r.host.querySelector("input[aria-label='Conversation title']") as HTMLInputElement;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await enter(field);
    };
    await rename("   ");
    expect(be.calls.some((c) => c.cmd === "save_chat")).toBe(false);
    await rename("  New name ");
    expect(be.calls.filter((c) => c.cmd === "get_chat").map((c) => c.args.id)).toEqual(["old"]);
    expect(be.saved.get("old")).toEqual({ ...other, title: "New name" });
    expect(r.host.querySelector(".chat-entry .chat-title")?.textContent).toBe("New name");
    // Nothing was opened.
    expect(r.host.querySelector(".chat-heading")?.textContent).toBe("NEW CHAT");
  });

  it("shows saved chats and local models at once while a provider is slow, then adds its models", async () => {
    const old: Conversation = {
      id: "old",
      title: "Kept chat",
      model: "llama3:8b",
      messages: [{ role: "user", content: "x" }],
      created_at: "2026-01-01T00:00:00Z",
      updated_at: "2026-01-01T00:00:00Z",
    };
    const be = backEnd({ slowProviders: true, chats: [old], settings: { default_model: "cloud1::gpt-x" } });
    const r = await renderAt(<ChatPage />);
    unmount = r.unmount;
    expect(r.host.querySelector(".chat-entry .chat-title")?.textContent).toBe("Kept chat");
    expect(r.host.querySelector(".chat-loading")?.textContent).toContain("loading provider models…");
    const box = r.host.querySelector("textarea") as HTMLTextAreaElement;
    expect(box.placeholder).toMatch(/^Message the model/);
    // Until the default's provider answers, the first local model is the one in use.
    expect(r.host.querySelector(".chat-note")?.textContent).toBe("Local models via Ollama. Nothing leaves this computer.");

    await act(async () => be.releaseProviders());
    await settle();
    expect(r.host.querySelector(".chat-loading")).toBeNull();
    expect(r.host.querySelector(".chat-note")?.textContent).toBe("Cloud model via Cloud One. Your messages are sent to Cloud One.");
  });
});
