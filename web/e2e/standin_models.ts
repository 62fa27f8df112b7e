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
