// Starts the scripted HTTP stand-in (tests/fakes/http_standin.py) from node, speaking the local
// runtime's model API and an OpenAI-style provider's model list, and reads its request record.

import { startStandin as startScripted, type RecordedRequest } from "./standin";

export type Recorded = RecordedRequest;

export interface Standin {
  url: string;
  setScript: (routes: unknown[]) => Promise<void>;
  requests: () => Promise<Recorded[]>;
  stop: () => Promise<void>;
}

// The general stand-in, scripted with a list of routes.
export async function startStandin(_folder: string, routes: unknown[]): Promise<Standin> {
  const s = await startScripted({ routes });
  return {
    url: s.baseUrl,
    setScript: (next) => s.setScript({ routes: next }),
    requests: () => s.requests(),
    stop: () => s.stop(),
  };
}

// ---- routes -----------------------------------------------------------------------------------

const json = (body: unknown, status = 200) => ({
  status,
  headers: [["Content-Type", "application/json"]],
  body_json: body,
});

export const route = (method: string, path: string, reply: unknown) => ({ method, path, repeat: true, reply });

export function tag(name: string, size: number) {
  return {
    name,
    model: name,
    modified_at: "2024-05-01T10:00:00.000000+02:00",
    size,
    digest: "sha256:0123",
    details: { format: "gguf", family: "llama", parameter_size: "1B", quantization_level: "Q4_K_M" },
  };
}

export const tags = (models: unknown[]) => route("GET", "/api/tags", json({ models }));
export const version = (v: string) => route("GET", "/api/version", json({ version: v }));
export const show = (body: unknown) => route("POST", "/api/show", json(body));
export const deleted = () => route("DELETE", "/api/delete", { status: 200, body: "" });

/** A streamed pull: one JSON line per chunk, `delay` seconds apart. */
export function pull(lines: unknown[], delay: number) {
  return route("POST", "/api/pull", {
    headers: [["Content-Type", "application/x-ndjson"]],
    chunks: lines.map((l) => `${JSON.stringify(l)}\n`),
    chunk_delay: delay,
  });
}

export const providerModels = (prefix: string, ids: string[]) =>
  route("GET", `${prefix}/models`, json({ object: "list", data: ids.map((id) => ({ id, object: "model" })) }));

export function header(r: Recorded, name: string): string | undefined {
  return r.headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
}

// ---- the built-in agent's model ---------------------------------------------------------------

/** A whole (unstreamed) chat answer of the local runtime, as the built-in agent reads it. */
export const chatAnswer = (model: string, message: Record<string, unknown>) => ({
  body_json: { model, message, done: true, prompt_eval_count: 10, eval_count: 5 },
});
export const said = (model: string, content: string) => chatAnswer(model, { role: "assistant", content });
export const calls = (model: string, name: string, args: Record<string, unknown>) =>
  chatAnswer(model, { role: "assistant", content: "", tool_calls: [{ function: { name, arguments: args } }] });

/** The local runtime with one tool-capable model whose chat answers are given in order. */
export function agentRuntime(model: string, chat: unknown[]) {
  return {
    routes: [
      version("0.9.0"),
      tags([{ ...tag(model, 1_000_000), details: { family: "qwen3", parameter_size: "8B", quantization_level: "Q4_0" } }]),
      show({ capabilities: ["completion", "tools"], model_info: {} }),
      { method: "POST", path: "/api/chat", replies: chat },
    ],
  };
}

// ---- agent command-line tools' model services ------------------------------------------------

/** POST /v1/messages (Anthropic's Messages API, as claude calls it): each turn's text in order,
 * written by the stand-in as that API's event stream. */
export const messagesTurns = (texts: string[]) => ({
  method: "POST",
  path: "/v1/messages",
  repeat: true,
  replies: texts.map((text) => ({ anthropic: { blocks: [{ text }], input_tokens: 12, output_tokens: 6 } })),
});
