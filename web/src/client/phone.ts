// Phone mode: the same calls, answered by the phone API on the page's own origin.

import { Channel, CommandError } from "./bridge";
import { SseParser } from "./sse";

export const PHONE_TOKEN_KEY = "mv.remote.token";
export const UNREACHABLE = "Can't reach your computer. Is it on, awake and connected to Tailscale?";
export const ON_COMPUTER = "Do this on your computer.";
export const NOT_ON_PHONE = "That is not available from the phone.";
export const NO_STREAM = "This browser cannot stream replies.";
export const UNPAIRED_EVENT = "mv-remote-unpaired";

let memoryToken: string | null = null;

export function phoneToken(): string | null {
  try {
    return localStorage.getItem(PHONE_TOKEN_KEY);
  } catch {
    return memoryToken;
  }
}

function storeToken(token: string | null): void {
  memoryToken = token;
  try {
    if (token === null) localStorage.removeItem(PHONE_TOKEN_KEY);
    else localStorage.setItem(PHONE_TOKEN_KEY, token);
  } catch {
    // Blocked storage: the memory copy serves this page.
  }
}

function isAbort(e: unknown): boolean {
  return e instanceof DOMException ? e.name === "AbortError" : (e as { name?: string })?.name === "AbortError";
}

type Method = "GET" | "POST" | "DELETE";

export interface PhoneFetch {
  (input: string, init: RequestInit): Promise<Response>;
}

export class PhoneApi {
  private readonly chatAborts = new Map<string, AbortController>();

  constructor(
    private readonly fetcher: PhoneFetch = (i, init) => fetch(i, init),
    private readonly raise: (name: string) => void = (name) => window.dispatchEvent(new Event(name)),
  ) {}

  async request(method: Method, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
    const headers: Record<string, string> = {};
    const token = phoneToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    const init: RequestInit = { method, headers, cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (signal) init.signal = signal;
    let res: Response;
    try {
      res = await this.fetcher(path, init);
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new CommandError(UNREACHABLE);
    }
    if (res.status === 401 && path !== "/api/pair") {
      storeToken(null);
      this.raise(UNPAIRED_EVENT);
    }
    return res;
  }

  private async failure(res: Response): Promise<CommandError> {
    let text = `${res.status} ${res.statusText}`.trim();
    try {
      const body = (await res.json()) as { error?: unknown };
      if (body && typeof body.error === "string") text = body.error;
    } catch {
      // No JSON body: the status line stands.
    }
    return new CommandError(text);
  }

  async json(method: Method, path: string, body?: unknown, none404 = false): Promise<unknown> {
    const res = await this.request(method, path, body);
    if (none404 && res.status === 404) return null;
    if (!res.ok) throw await this.failure(res);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  async stream(method: Method, path: string, body: unknown, ch: Channel, signal?: AbortSignal): Promise<null> {
    const res = await this.request(method, path, body, signal);
    if (!res.ok) throw await this.failure(res);
    if (!res.body) throw new CommandError(NO_STREAM);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser((v) => ch.emit(v));
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.push(decoder.decode(value, { stream: true }));
      }
      parser.push(decoder.decode());
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new CommandError(UNREACHABLE);
    }
    return null;
  }

  async call(cmd: string, a: Record<string, unknown>): Promise<unknown> {
    const id = encodeURIComponent(String(a.id ?? ""));
    switch (cmd) {
      case "remote_pair": {
        const r = (await this.json("POST", "/api/pair", { secret: a.secret, name: a.name ?? "" })) as {
          token: string;
          device: unknown;
        };
        storeToken(r.token);
        return r.device;
      }
      case "remote_me":
        return this.json("GET", "/api/me");
      case "approvals_list":
        return this.json("GET", "/api/approvals");
      case "approvals_resolve":
        return this.json("POST", "/api/approvals/resolve", { id: a.id, allow: a.allow });
      case "usage_summary":
        return this.json("GET", "/api/usage");
      case "list_projects":
        return this.json("GET", "/api/projects");
      case "list_all_models":
        return this.json("GET", "/api/models");
      case "agent_list":
        return this.json("GET", "/api/agents");
      case "agent_get":
        return this.json("GET", `/api/agents/${id}`, undefined, true);
      case "agent_stop":
        return this.json("POST", `/api/agents/${id}/stop`);
      case "agent_resume":
        return ((await this.json("POST", `/api/agents/${id}/resume`)) as { id: string }).id;
      case "agent_follow_up":
        return (
          (await this.json("POST", `/api/agents/${id}/follow-up`, {
            instruction: a.instruction,
            access: a.access ?? null,
            harness: a.harness ?? null,
            model: a.model ?? null,
          })) as { id: string }
        ).id;
      case "agent_delete":
        return this.json("DELETE", `/api/agents/${id}?remove_copy=${a.removeCopy === true ? "true" : "false"}`);
      case "agent_clear_finished":
        return this.json("POST", "/api/agents/clear-finished", { ids: a.ids ?? [] });
      case "thread_info":
        return this.json("GET", `/api/agents/${id}/thread`);
      case "thread_remove":
        if (a.force === true) throw new CommandError(ON_COMPUTER);
        return this.json("POST", `/api/agents/${id}/thread/remove`, { force: false });
      case "chat_send":
        return this.chatSend(a);
      case "chat_cancel": {
        const chatId = String(a.chatId ?? "");
        this.chatAborts.get(chatId)?.abort();
        this.chatAborts.delete(chatId);
        await this.json("POST", "/api/chat/cancel", { chat_id: chatId });
        return null;
      }
      case "preview_has_chrome":
        return true;
      default:
        if (ON_COMPUTER_COMMANDS.some((p) => (p.endsWith("*") ? cmd.startsWith(p.slice(0, -1)) : cmd === p))) {
          throw new CommandError(ON_COMPUTER);
        }
        if (cmd === "ship_draft" && a.useModel === true) throw new CommandError(ON_COMPUTER);
        throw new CommandError(NOT_ON_PHONE);
    }
  }

  private async chatSend(a: Record<string, unknown>): Promise<null> {
    const chatId = String(a.chatId ?? "");
    const ch = a.onEvent instanceof Channel ? a.onEvent : null;
    const abort = new AbortController();
    this.chatAborts.set(chatId, abort);
    try {
      const messages = Array.isArray(a.messages)
        ? a.messages.map((m: { role?: unknown; content?: unknown }) => ({ role: m.role, content: m.content }))
        : [];
      await this.stream(
        "POST",
        "/api/chat",
        { chat_id: chatId, model: a.model, messages },
        ch ?? new Channel(() => {}),
        abort.signal,
      );
      return null;
    } catch (e) {
      if (isAbort(e)) throw e;
      ch?.emit({ type: "error", message: e instanceof Error ? e.message : String(e) });
      return null;
    } finally {
      if (this.chatAborts.get(chatId) === abort) this.chatAborts.delete(chatId);
    }
  }
}

const ON_COMPUTER_COMMANDS = ["preview_*", "platform_reveal", "library_reveal", "agent_undo_all", "terminal_*"];
