// The chat page's rules that do not need the screen: titles, the stream's events folded into the
// answer, what is sent, the metrics line and the texts that depend on the model.

import type { ChatSummary, ModelEntry, OllamaModel } from "../../client/types";
import { ago, modelDisplayName } from "../../ui/text";

export interface ChatMetrics {
  eval_count: number | null;
  tokens_per_second: number | null;
  time_to_first_token_ms: number | null;
  total_ms: number | null;
  prompt_tokens?: number;
  cost?: number | null;
  cached_tokens?: number;
}

export interface Message {
  role: string;
  content: string;
  images?: string[];
  metrics?: ChatMetrics;
  /** The model's reasoning, shown with the answer; never saved. */
  thinking?: string;
}

export interface Conversation {
  id: string;
  title: string;
  model: string;
  messages: Message[];
  created_at: string;
  updated_at: string;
}

export type StreamEvent =
  | { type: "token"; text: string }
  | { type: "thinking"; text: string }
  | { type: "done"; metrics: ChatMetrics }
  | { type: "error"; message: string };

export const NEW_TITLE = "New chat";
const TITLE_CHARS = 40;

export const NEEDS_IMAGE_MODEL =
  "/image needs an image model: add a local Draw Things / Stable Diffusion WebUI provider (free, runs on this computer) or a Google Gemini / OpenAI provider with an API key in Settings > Providers, and make sure the local server is running.";
export const NEEDS_IMAGE_PROMPT = "Write a prompt after /image, for example: /image a lighthouse at dusk";

/** "/image" at the start, followed by white space or the end, in any case. */
export function isImageCommand(text: string): boolean {
  return /^\/image(\s|$)/i.test(text);
}

/** The prompt of an image command: the text without the word and the blanks after it. */
export function imagePrompt(text: string): string {
  return text.replace(/^\/image\s*/i, "");
}

/**
 * Why an image command cannot be drawn with `provider` (the image provider's label, or null when
 * there is none), or null when it can.
 */
export function imageRefusal(text: string, provider: string | null): string | null {
  if (!provider) return NEEDS_IMAGE_MODEL;
  if (imagePrompt(text).trim() === "") return NEEDS_IMAGE_PROMPT;
  return null;
}

/** The title a conversation takes from its first message. */
export function titleFrom(text: string): string {
  const first = (text.split(/\r\n|\r|\n/)[0] ?? "").replace(/\s+/g, " ").trim();
  if (!first) return NEW_TITLE;
  const chars = Array.from(first);
  if (chars.length <= TITLE_CHARS) return first;
  return `${chars.slice(0, TITLE_CHARS).join("").trimEnd()}…`;
}

export function newConversation(id: string, model: string, now: Date): Conversation {
  const at = now.toISOString();
  return { id, title: NEW_TITLE, model, messages: [], created_at: at, updated_at: at };
}

/**
 * The conversation after the user sends `text`: its model is the picker's, its title comes from
 * the text when no user message came before, and the message and an empty answer are appended.
 */
export function withQuestion(conv: Conversation, text: string, model: string): Conversation {
  const first = !conv.messages.some((m) => m.role === "user");
  return {
    ...conv,
    model,
    title: first ? titleFrom(text) : conv.title,
    messages: [...conv.messages, { role: "user", content: text }, { role: "assistant", content: "" }],
  };
}

/** The last answer dropped and a fresh empty one in its place, for asking again. */
export function withFreshAnswer(conv: Conversation, model: string): Conversation {
  const messages = conv.messages.slice();
  const last = messages[messages.length - 1];
  if (last && last.role === "assistant") messages.pop();
  messages.push({ role: "assistant", content: "" });
  return { ...conv, model, messages };
}

/** Whether the page may offer to ask again for the last answer. */
export function canRegenerate(conv: Conversation | null): boolean {
  const last = conv?.messages[conv.messages.length - 1];
  return !!last && last.role === "assistant";
}

export interface Folded {
  answer: Message;
  /** The page's error line, when the event carries one. */
  error?: string;
  /** True for the first piece of answer text. */
  firstToken?: boolean;
}

/** One stream event applied to the answer it belongs to. */
export function foldEvent(answer: Message, ev: StreamEvent): Folded {
  switch (ev.type) {
    case "token":
      return { answer: { ...answer, content: answer.content + ev.text }, firstToken: answer.content === "" && ev.text !== "" };
    case "thinking":
      return { answer: { ...answer, thinking: (answer.thinking ?? "") + ev.text } };
    case "done":
      return { answer: { ...answer, metrics: ev.metrics } };
    case "error":
      return { answer, error: ev.message };
    default:
      return { answer };
  }
}

/** The event applied to the message at `index` of the conversation (nothing else changes). */
export function applyEvent(conv: Conversation, index: number, ev: StreamEvent): { conv: Conversation; folded: Folded | null } {
  const target = conv.messages[index];
  if (!target || target.role !== "assistant") return { conv, folded: null };
  const folded = foldEvent(target, ev);
  const messages = conv.messages.slice();
  messages[index] = folded.answer;
  return { conv: { ...conv, messages }, folded };
}

export function isStreamEvent(v: unknown): v is StreamEvent {
  if (!v || typeof v !== "object") return false;
  const t = (v as { type?: unknown }).type;
  return t === "token" || t === "thinking" || t === "done" || t === "error";
}

/** After an answer: an answer with no text, no thinking and no pictures is removed. */
export function dropEmptyAnswer(conv: Conversation): Conversation {
  const last = conv.messages[conv.messages.length - 1];
  if (!last || last.role !== "assistant") return conv;
  if (last.content !== "" || (last.thinking ?? "") !== "" || (last.images?.length ?? 0) > 0) return conv;
  return { ...conv, messages: conv.messages.slice(0, -1) };
}

/** What goes to chat_send: role and content of each message, the system prompt first. */
export function outgoing(messages: Message[], systemPrompt: unknown): { role: string; content: string }[] {
  const out = messages.map((m) => ({ role: m.role, content: m.content }));
  if (typeof systemPrompt === "string" && systemPrompt.trim() !== "") out.unshift({ role: "system", content: systemPrompt });
  return out;
}

export function chatOptions(temperature: unknown, numCtx: unknown): { temperature: number | null; num_ctx: number | null } {
  return {
    temperature: typeof temperature === "number" && Number.isFinite(temperature) ? temperature : null,
    num_ctx: typeof numCtx === "number" && Number.isInteger(numCtx) && numCtx >= 0 ? numCtx : null,
  };
}

/** The record save_chat takes: only what is stored (thinking stays in the page). */
export function stored(conv: Conversation): Conversation {
  return {
    id: conv.id,
    title: conv.title,
    model: conv.model,
    messages: conv.messages.map((m) => {
      const out: Message = { role: m.role, content: m.content };
      if (m.metrics) out.metrics = m.metrics;
      if (m.images) out.images = m.images;
      return out;
    }),
    created_at: conv.created_at,
    updated_at: conv.updated_at,
  };
}

/** A conversation as get_chat returned it, with thinking texts cleared. */
export function opened(raw: unknown): Conversation | null {
  if (!raw || typeof raw !== "object") return null;
  const c = raw as Partial<Conversation>;
  if (typeof c.id !== "string") return null;
  const messages = Array.isArray(c.messages) ? c.messages : [];
  return {
    id: c.id,
    title: typeof c.title === "string" ? c.title : NEW_TITLE,
    model: typeof c.model === "string" ? c.model : "",
    created_at: typeof c.created_at === "string" ? c.created_at : "",
    updated_at: typeof c.updated_at === "string" ? c.updated_at : "",
    messages: messages
      .filter((m): m is Message => !!m && typeof m === "object" && typeof (m as Message).role === "string")
      .map((m) => {
        const out: Message = { role: m.role, content: typeof m.content === "string" ? m.content : "" };
        if (m.metrics) out.metrics = m.metrics;
        if (Array.isArray(m.images)) out.images = m.images;
        return out;
      }),
  };
}

/** Newest first by `updated_at`. */
export function sortChats(list: ChatSummary[]): ChatSummary[] {
  const t = (s: string) => {
    const v = Date.parse(s);
    return Number.isFinite(v) ? v : 0;
  };
  return list.slice().sort((a, b) => t(b.updated_at) - t(a.updated_at));
}

export function entryLine(c: ChatSummary, now: number = Date.now()): string {
  return `${modelDisplayName(c.model)} · ${c.message_count} msg · ${ago(c.updated_at, now)}`;
}

/** The rename field's value as a title, or null when it is to be ignored. */
export function renamed(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

export function metricsLine(m: ChatMetrics | undefined): string {
  if (!m) return "";
  const parts: string[] = [];
  if (typeof m.tokens_per_second === "number") parts.push(`${m.tokens_per_second.toFixed(1)} tok/s`);
  if (typeof m.time_to_first_token_ms === "number") parts.push(`TTFT ${Math.round(m.time_to_first_token_ms)} ms`);
  if (typeof m.eval_count === "number") parts.push(`${m.eval_count} tokens`);
  else if (typeof m.total_ms === "number") parts.push(`${(m.total_ms / 1000).toFixed(1)} s`);
  return parts.join("  ·  ");
}

/** The model the page starts with: the default when it is listed, else the first. */
export function startModel(defaultModel: unknown, models: ModelEntry[]): string {
  if (typeof defaultModel === "string" && models.some((m) => m.id === defaultModel)) return defaultModel;
  return models[0]?.id ?? "";
}

export function isCloudModel(id: string, models: ModelEntry[]): boolean {
  const entry = models.find((m) => m.id === id);
  if (entry) return entry.source === "cloud";
  const i = id.indexOf("::");
  return i > 0 && i + 2 < id.length;
}

export function providerName(id: string, models: ModelEntry[]): string {
  const name = models.find((m) => m.id === id)?.provider_name;
  return name ? name : "the provider";
}

export function pickerNote(id: string, models: ModelEntry[]): string {
  if (!isCloudModel(id, models)) return "Local models via Ollama. Nothing leaves this computer.";
  const p = providerName(id, models);
  return `Cloud model via ${p}. Your messages are sent to ${p}.`;
}

export function cloudWarning(id: string, models: ModelEntry[]): string | null {
  return isCloudModel(id, models) ? `☁ Cloud model — your messages are sent to ${providerName(id, models)}.` : null;
}

export function placeholder(hasModel: boolean, imageProvider: string | null, loading = false): string {
  if (!hasModel) return loading ? "Loading models…" : "Pull a model first on the Models page";
  const image = imageProvider ? `; /image <prompt> draws with ${imageProvider}` : "";
  return `Message the model…  (Enter sends, Shift+Enter for a new line${image})`;
}

export function roleLabel(role: string): string {
  if (role === "user") return "YOU";
  if (role === "system") return "SYSTEM";
  return "MODEL";
}

export function elapsed(since: number, now: number): string {
  return `${Math.max(0, Math.floor((now - since) / 1000))}s`;
}

/** A local model as the model choices list it. */
export function localEntry(m: OllamaModel): ModelEntry {
  return { id: m.name, label: m.name, source: "local", provider_id: "", provider_name: "", context_length: null };
}

/** The choices: the local models first, then those of the combined list that they lack. */
export function mergeModels(local: ModelEntry[], all: ModelEntry[]): ModelEntry[] {
  const ids = new Set(local.map((m) => m.id));
  return [...local, ...all.filter((m) => !ids.has(m.id))];
}

// ---- the page's state and its transitions ------------------------------------------------------

export interface ChatState {
  /** The local runtime's models (list_models), shown as soon as they come. */
  local: ModelEntry[];
  localLoading: boolean;
  /** The combined list with every provider's models (list_all_models), which may take long. */
  all: ModelEntry[];
  allLoading: boolean;
  defaultModel: unknown;
  model: string;
  /** The user (or an opened or sent chat) chose the model: the starting rule no longer moves it. */
  modelChosen: boolean;
  chats: ChatSummary[];
  chatsLoaded: boolean;
  conv: Conversation | null;
  busy: boolean;
  streamingId: string | null;
  /** The answer waits for its first piece of text. */
  waiting: boolean;
  startedAt: number;
  error: string;
  input: string;
  renaming: { id: string; text: string } | null;
  deleting: ChatSummary | null;
  enlarged: string | null;
}

export const initialChatState: ChatState = {
  local: [],
  localLoading: true,
  all: [],
  allLoading: true,
  defaultModel: null,
  model: "",
  modelChosen: false,
  chats: [],
  chatsLoaded: false,
  conv: null,
  busy: false,
  streamingId: null,
  waiting: false,
  startedAt: 0,
  error: "",
  input: "",
  renaming: null,
  deleting: null,
  enlarged: null,
};

export type ChatAction =
  | { type: "local"; models: ModelEntry[] }
  | { type: "all"; models: ModelEntry[] }
  | { type: "allFailed"; error: string }
  | { type: "defaultModel"; value: unknown }
  | { type: "chats"; list: ChatSummary[] }
  | { type: "error"; text: string }
  | { type: "input"; text: string }
  | { type: "pick"; id: string }
  | { type: "open"; conv: Conversation }
  | { type: "new" }
  | { type: "begin"; conv: Conversation; at: number }
  | { type: "event"; chatId: string; index: number; event: StreamEvent }
  | { type: "finish"; base: Conversation; at: string }
  | { type: "title"; id: string; title: string }
  | { type: "renaming"; value: { id: string; text: string } | null }
  | { type: "deleting"; chat: ChatSummary | null }
  | { type: "deleted"; id: string }
  | { type: "enlarge"; path: string | null };

export function choices(s: ChatState): ModelEntry[] {
  return mergeModels(s.local, s.all);
}

/** Until a model is chosen, the page follows the starting rule as the lists and the default arrive. */
function withStartModel(s: ChatState): ChatState {
  if (s.modelChosen) return s;
  const model = startModel(s.defaultModel, choices(s));
  return model === s.model ? s : { ...s, model };
}

export function chatReducer(s: ChatState, a: ChatAction): ChatState {
  switch (a.type) {
    case "local":
      return withStartModel({ ...s, local: a.models, localLoading: false });
    case "all":
      return withStartModel({ ...s, all: a.models, allLoading: false });
    case "allFailed":
      return { ...s, allLoading: false, error: `Could not load models: ${a.error}` };
    case "defaultModel":
      return withStartModel({ ...s, defaultModel: a.value });
    case "chats":
      return { ...s, chats: sortChats(a.list), chatsLoaded: true };
    case "error":
      return { ...s, error: a.text };
    case "input":
      return { ...s, input: a.text };
    case "pick":
      return a.id && !s.busy ? { ...s, model: a.id, modelChosen: true } : s;
    case "open":
      if (s.busy) return s;
      return { ...s, conv: a.conv, error: "", ...(a.conv.model ? { model: a.conv.model, modelChosen: true } : {}) };
    case "new":
      return s.busy ? s : { ...s, conv: null, input: "", error: "" };
    case "begin":
      return { ...s, conv: a.conv, model: a.conv.model, modelChosen: true, busy: true, streamingId: a.conv.id, waiting: true, startedAt: a.at, error: "" };
    case "event": {
      let next = s;
      if (s.conv && s.conv.id === a.chatId) {
        const { conv, folded } = applyEvent(s.conv, a.index, a.event);
        if (folded) next = { ...next, conv, waiting: folded.firstToken ? false : next.waiting };
      }
      return a.event.type === "error" ? { ...next, error: a.event.message } : next;
    }
    case "finish": {
      const last = s.conv && s.conv.id === a.base.id ? s.conv : a.base;
      return { ...s, conv: { ...dropEmptyAnswer(last), updated_at: a.at }, busy: false, waiting: false, streamingId: null };
    }
    case "title":
      return s.conv && s.conv.id === a.id ? { ...s, conv: { ...s.conv, title: a.title } } : s;
    case "renaming":
      return { ...s, renaming: a.value };
    case "deleting":
      return { ...s, deleting: a.chat };
    case "deleted":
      return s.conv?.id === a.id ? { ...s, conv: null, input: "", error: "" } : s;
    case "enlarge":
      return { ...s, enlarged: a.path };
    default:
      return s;
  }
}
