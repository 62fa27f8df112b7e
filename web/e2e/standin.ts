// Starts the scripted HTTP stand-in (tests/fakes/http_standin.py) from a test: on loopback, on a
// free port, with a script; reads its record of requests and ends it. The script format is in
// tests/fakes/README.md.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll } from "vitest";

const script = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "tests", "fakes", "http_standin.py");

export interface RecordedRequest {
  seq: number;
  method: string;
  path: string;
  headers: [string, string][];
  body: string;
}

export interface Standin {
  port: number;
  /** "http://127.0.0.1:PORT", no trailing slash. */
  baseUrl: string;
  setScript(script: unknown): Promise<void>;
  requests(): Promise<RecordedRequest[]>;
  stop(): Promise<void>;
}

export async function startStandin(initial: unknown): Promise<Standin> {
  const dir = mkdtempSync(join(tmpdir(), "mv-standin-"));
  const file = join(dir, "script.json");
  writeFileSync(file, JSON.stringify(initial));
  const child: ChildProcess = spawn("python3", [script, "--script", file], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr?.setEncoding("utf8");
  child.stderr?.on("data", (d: string) => (err += d));
  const port = await new Promise<number>((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the stand-in printed no port in 30 s:\n${err}`)), 30_000);
    child.stdout?.setEncoding("utf8");
    child.stdout?.on("data", (d: string) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        ok(Number(out.slice(0, nl).trim()));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the stand-in exited (${code}) before it printed its port:\n${err}`));
    });
  });
  const baseUrl = `http://127.0.0.1:${port}`;
  const control = async (method: string, path: string, body?: unknown) => {
    const res = await fetch(`${baseUrl}/__standin/${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`stand-in ${method} ${path}: ${res.status} ${text}`);
    return text;
  };
  return {
    port,
    baseUrl,
    async setScript(next) {
      await control("POST", "script", next);
    },
    async requests() {
      return JSON.parse(await control("GET", "requests")) as RecordedRequest[];
    },
    stop: () =>
      new Promise<void>((done) => {
        const finish = () => {
          rmSync(dir, { recursive: true, force: true });
          done();
        };
        if (child.exitCode !== null || child.signalCode !== null) return finish();
        const kill = setTimeout(() => child.kill("SIGKILL"), 10_000);
        child.once("exit", () => {
          clearTimeout(kill);
          finish();
        });
        child.kill("SIGTERM");
      }),
  };
}

/**
 * A stand-in for the tests of the surrounding block: started before them with `initial`, ended
 * after them. Its members may be read once the block's tests run.
 */
export function useStandin(initial: unknown): Standin {
  let current: Standin | undefined;
  beforeAll(async () => {
    current = await startStandin(initial);
  });
  afterAll(async () => {
    await current?.stop();
  });
  const live = (): Standin => {
    if (!current) throw new Error("the stand-in has not started");
    return current;
  };
  return {
    get port() {
      return live().port;
    },
    get baseUrl() {
      return live().baseUrl;
    },
    setScript: (next) => live().setScript(next),
    requests: () => live().requests(),
    stop: () => live().stop(),
  };
}
