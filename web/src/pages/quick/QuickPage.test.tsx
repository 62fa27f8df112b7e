import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd, type Emit } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { QuickPage, shortModel, waitingText } from "./QuickPage";

let unmount = () => {};
afterEach(() => unmount());

type Table = Parameters<typeof fakeBackEnd>[0];
const base = (extra: Table = {}): Table => ({
  ollama_status: () => ({ connected: true, version: "0.9", endpoint: "http://127.0.0.1:11434", error: null }),
  get_setting: () => "qwen3:8b",
  list_models: () => [{ name: "first:1b" }],
  list_providers: () => [{ id: "open", name: "OpenRouter" }],
  agent_list: () => [],
  platform_open_main: () => null,
  platform_hide_quick: () => null,
  save_chat: () => null,
  chat_cancel: () => null,
  ...extra,
});

async function type(host: HTMLElement, text: string, key?: { key: string; shiftKey?: boolean }) {
  const box = host.querySelector("textarea") as HTMLTextAreaElement;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    set.call(box, text);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
  if (key) {
    await act(async () => {
      box.dispatchEvent(new KeyboardEvent("keydown", { ...key, bubbles: true, cancelable: true }));
    });
  }
  await settle();
}

describe("QuickPage", () => {
  it("names models and waiting runs", () => {
    expect(shortModel("open::meta/llama::70b")).toBe("70b");
    expect(shortModel("qwen3:8b")).toBe("qwen3:8b");
    expect(waitingText(1)).toBe("1 AGENT WAITING ▸");
    expect(waitingText(3)).toBe("3 AGENTS WAITING ▸");
  });

  it("without a model and with the runtime stopped ASK stays off and asks for a setup", async () => {
    fakeBackEnd(base({ ollama_status: () => ({ connected: false }), get_setting: () => null }));
    const r = await renderAt(<QuickPage />, "/quick");
    unmount = r.unmount;
    await type(r.host, "hello?");
    expect(button(r.host, "ASK")?.disabled).toBe(true);
    expect(r.host.textContent).toContain("No model yet. Open Morrowvane to set one up.");
    expect(r.host.textContent).toContain("no model");
  });

  it("asks on Enter but not on Shift+Enter, streams the answer and opens it in Chat even when saving fails", async () => {
    const sent = fakeBackEnd(
      base({
        chat_send: (a: Record<string, unknown>, emit: Emit) => {
          emit(a.onEvent, { type: "token", text: "Four" });
          emit(a.onEvent, { type: "token", text: "." });
          emit(a.onEvent, { type: "done", metrics: {} });
          return null;
        },
        save_chat: () => {
          throw new Error("disk full");
        },
      }),
    );
    const r = await renderAt(<QuickPage />, "/quick");
    unmount = r.unmount;
    await type(r.host, "two plus two", { key: "Enter", shiftKey: true });
    expect(sent.some((m) => m.cmd === "chat_send")).toBe(false);
    await type(r.host, "two plus two", { key: "Enter" });
    await settle();
    const ask = sent.find((m) => m.cmd === "chat_send")!;
    expect(ask.args.model).toBe("qwen3:8b");
    expect(ask.args.messages).toEqual([{ role: "user", content: "two plus two" }]);
    expect(ask.args.options).toEqual({ think: false });
    expect(r.host.querySelector(".quick-answer")?.textContent).toBe("Four.");
    await click(button(r.host, "OPEN IN CHAT"));
    const after = sent.map((m) => m.cmd);
    expect(after.slice(after.indexOf("save_chat"))).toEqual(["save_chat", "platform_open_main", "platform_hide_quick"]);
    expect(sent.find((m) => m.cmd === "platform_open_main")!.args).toEqual({ path: "/chat" });
    const saved = sent.find((m) => m.cmd === "save_chat")!.args.chat as { id: string; title: string; messages: unknown[] };
    expect(saved.id).toBe(ask.args.chatId);
    expect(saved.messages).toEqual([
      { role: "user", content: "two plus two" },
      { role: "assistant", content: "Four." },
    ]);
  });

  it("shows an error after part of the answer in its place", async () => {
    fakeBackEnd(
      base({
        chat_send: (a: Record<string, unknown>, emit: Emit) => {
          emit(a.onEvent, { type: "token", text: "Half an ans" });
          emit(a.onEvent, { type: "error", message: "The model went away." });
          return null;
        },
      }),
    );
    const r = await renderAt(<QuickPage />, "/quick");
    unmount = r.unmount;
    await type(r.host, "q", { key: "Enter" });
    await settle();
    const area = r.host.querySelector(".quick-answer")!;
    expect(area.textContent).toBe("The model went away.");
    expect(area.getAttribute("role")).toBe("alert");
  });

  it("tells where a cloud question goes and opens the agents waiting for approval", async () => {
    const sent = fakeBackEnd(
      base({
        get_setting: () => "open::meta/llama",
        agent_list: () => [{ summary: { state: "waiting_approval" } }, { summary: { state: "running" } }, { summary: { state: "waiting_approval" } }],
      }),
    );
    const r = await renderAt(<QuickPage />, "/quick");
    unmount = r.unmount;
    expect(r.host.textContent).toContain("☁ your question is sent to OpenRouter");
    await click(button(r.host, "2 AGENTS WAITING ▸"));
    expect(sent.find((m) => m.cmd === "platform_open_main")!.args).toEqual({ path: "/agents" });
    await click(button(r.host, "CLOSE"));
    expect(sent.some((m) => m.cmd === "platform_hide_quick")).toBe(true);
  });
});
