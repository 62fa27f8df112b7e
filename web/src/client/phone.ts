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
    private readonly openTab: (url: string) => void = (url) => void window.open(url, "_blank", "noopener,noreferrer"),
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
    const runId = encodeURIComponent(String(a.runId ?? ""));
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
      case "agent_get": {
        const q = [
          typeof a.from === "number" ? `from=${a.from}` : "",
          typeof a.limit === "number" ? `limit=${a.limit}` : "",
        ].filter((p) => p !== "");
        return this.json("GET", `/api/agents/${id}${q.length > 0 ? `?${q.join("&")}` : ""}`, undefined, true);
      }
      case "agent_stop":
        return this.json("POST", `/api/agents/${id}/stop`);
      case "agent_resume":
        return ((await this.json("POST", `/api/agents/${id}/resume`)) as { id: string }).id;
      case "agent_follow_up":
        return (
          (await this.json("POST", `/api/agents/${id}/follow-up`, {
            instruction: a.instruction,
            access: a.access ?? null,
            harness: typeof a.harness === "string" && a.harness !== "" ? a.harness : null,
            model: typeof a.model === "string" && a.model !== "" ? a.model : null,
          })) as { id: string }
        ).id;
      case "agent_delete":
        return this.json("DELETE", `/api/agents/${id}?remove_copy=${a.removeCopy === true ? "true" : "false"}`);
      case "agent_clear_finished":
        return this.json("POST", "/api/agents/clear-finished", { ids: a.ids ?? [] });
      case "thread_info":
        return this.json("GET", `/api/agents/${runId}/thread`);
      case "thread_remove":
        if (a.force === true) throw new CommandError(ON_COMPUTER);
        return this.json("POST", `/api/agents/${runId}/thread/remove`, { force: false });
      case "remote_agent_start":
        return this.agentStart(a);
      case "remote_agent_watch":
        return this.watch(String(a.id ?? ""), Number(a.from ?? 0), a.onEvent, a.signal);
      case "agent_approve":
        return this.json("POST", "/api/approvals/resolve", { id: a.approvalId, allow: a.allow });
      case "agent_harnesses":
        return this.json("GET", "/api/harnesses");
      case "review_hunks":
        return this.json("GET", `/api/agents/${runId}/review`);
      case "review_undo_hunk":
        return this.json("POST", `/api/agents/${runId}/review/undo`, {
          file: a.file,
          hunk_id: Number(a.hunkId),
          hunk_hash: a.hunkHash,
          confirm_delete: a.confirmDelete === true,
          confirm_not_from_run: a.confirmNotFromRun === true,
        });
      case "preview_latest_screenshot":
        return this.screenshot(runId);
      case "ship_info": {
        const src = (a.source ?? {}) as { run_id?: unknown; branch?: unknown };
        const q = { runId: src.run_id, branch: src.branch };
        return this.json("GET", `/api/ship/info?${shipQuery(q, typeof src.branch === "string" && src.branch ? ["branch"] : [])}`);
      }
      case "ship_diff":
        return this.json("GET", `/api/ship/diff?${shipQuery(a, ["path"])}`);
      case "ship_is_repo":
        try {
          return (await this.json("GET", `/api/ship/is-repo?${shipQuery(a, [])}`)) === true;
        } catch {
          return false;
        }
      case "ship_records":
        return this.json("GET", `/api/ship/records?${shipQuery(a, [])}`);
      case "ship_draft": {
        if (a.useModel === true) throw new CommandError(ON_COMPUTER);
        const src = (a.source ?? {}) as { run_id?: unknown; branch?: unknown };
        const body: Record<string, unknown> = { run_id: src.run_id ?? "", files: a.files ?? [] };
        if (typeof src.branch === "string" && src.branch !== "") body.branch = src.branch;
        return this.json("POST", "/api/ship/draft", body);
      }
      case "ship_plan":
        return this.json("POST", "/api/ship/plan", a.req);
      case "ship_execute":
        return this.json("POST", "/api/ship/execute", { req: a.req, plan: a.plan, shown_hash: a.shownHash ?? "" });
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
      case "plugin:opener|open_url": {
        // The phone's own browser opens it, in a tab that cannot reach back to this page.
        const url = String(a.url ?? "");
        if (!/^(https?:|mailto:)/i.test(url)) throw new CommandError(NOT_ON_PHONE);
        this.openTab(url);
        return null;
      }
      default:
        if (ON_COMPUTER_COMMANDS.some((p) => (p.endsWith("*") ? cmd.startsWith(p.slice(0, -1)) : cmd === p))) {
          throw new CommandError(ON_COMPUTER);
        }
        throw new CommandError(NOT_ON_PHONE);
    }
  }

  private async agentStart(a: Record<string, unknown>): Promise<string> {
    const body: Record<string, unknown> = {
      project_id: a.projectId,
      model: a.model ?? "",
      objective: a.objective,
      own_branch: a.ownBranch === true,
    };
    if (typeof a.harness === "string" && a.harness !== "") body.harness = a.harness;
    const started = (await this.json("POST", "/api/agents", body)) as { id: string };
    if (a.onEvent instanceof Channel) {
      const ch = a.onEvent;
      void this.watch(started.id, 0, ch).catch((e: unknown) => {
        if (!isAbort(e)) ch.emit({ type: "error", message: e instanceof Error ? e.message : String(e) });
      });
    }
    return started.id;
  }

  private async watch(id: string, from: number, onEvent: unknown, signal?: unknown): Promise<null> {
    const ch = onEvent instanceof Channel ? onEvent : new Channel(() => {});
    const path = `/api/agents/${encodeURIComponent(id)}/events?from=${Number.isFinite(from) && from > 0 ? Math.floor(from) : 0}`;
    return this.stream("GET", path, undefined, ch, signal instanceof AbortSignal ? signal : undefined);
  }

  private async screenshot(runId: string): Promise<unknown> {
    const res = await this.request("GET", `/api/agents/${runId}/screenshot`);
    if (res.status === 404) return null;
    if (!res.ok) throw await this.failure(res);
    const blob = await res.blob();
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    const type = res.headers.get("Content-Type") ?? "image/png";
    return { path: "", data_url: `data:${type};base64,${btoa(binary)}`, taken_at: Date.now(), console: [] };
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

// "run_id=<id>" (empty when absent), then the named keys, percent-encoded.
function shipQuery(a: Record<string, unknown>, keys: string[]): string {
  const parts = [`run_id=${encodeURIComponent(String(a.runId ?? ""))}`];
  for (const k of keys) parts.push(`${k}=${encodeURIComponent(String(a[k] ?? ""))}`);
  return parts.join("&");
}
