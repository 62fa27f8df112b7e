// Starts the scripted HTTP stand-in (tests/fakes/http_standin.py) from node, speaking the local
// runtime's model API and an OpenAI-style provider's model list, and reads its request record.

import { spawn, type ChildProcess } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

export interface Recorded {
  seq: number;
  method: string;
  path: string;
  headers: [string, string][];
  body: string;
}

export interface Standin {
  url: string;
  setScript: (routes: unknown[]) => Promise<void>;
  requests: () => Promise<Recorded[]>;
  stop: () => Promise<void>;
}

export async function startStandin(folder: string, routes: unknown[]): Promise<Standin> {
  const script = join(folder, "standin-script.json");
  writeFileSync(script, JSON.stringify({ routes }));
  const child: ChildProcess = spawn("python3", [join(repoRoot, "tests", "fakes", "http_standin.py"), "--script", script], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  child.stderr?.setEncoding("utf8");
  child.stderr?.on("data", (d: string) => (err += d));
  const port = await new Promise<number>((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the stand-in printed no port in 30 s:\n${err}`)), 30_000);
    child.stdout?.setEncoding("utf8");
    child.stdout?.on("data", (d: string) => {
      out += d;
      const line = out.split("\n")[0];
      if (out.includes("\n") && line && /^\d+$/.test(line.trim())) {
        clearTimeout(timer);
        ok(Number(line.trim()));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the stand-in exited (${code}):\n${err}`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async setScript(next) {
      const r = await fetch(`${url}/__standin/script`, { method: "POST", body: JSON.stringify({ routes: next }) });
      if (!r.ok) throw new Error(`the stand-in refused the script: ${await r.text()}`);
    },
    async requests() {
      const r = await fetch(`${url}/__standin/requests`);
      return (await r.json()) as Recorded[];
    },
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        const kill = setTimeout(() => child.kill("SIGKILL"), 10_000);
        child.once("exit", () => {
          clearTimeout(kill);
          done();
        });
        child.kill("SIGTERM");
      }),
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
