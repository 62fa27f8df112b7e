// Starts the real program in browser mode with its own fresh home and data folders, and drives
// Debian's Chromium against it. Nothing here downloads a browser.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { accessSync, chmodSync, constants, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

const repoRoot = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..");

export function programPath(): string {
  return process.env.MORROWVANE_BIN || join(repoRoot, "build", "src", "startup", "morrowvane");
}

export function findOnPath(names: string[]): string | null {
  for (const name of names) {
    for (const dir of (process.env.PATH ?? "").split(delimiter)) {
      if (!dir) continue;
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

/** A pinned outside program of tests/peers (installed once by scripts/setup): its path, or null. */
export function peerProgram(name: string): string | null {
  const p = join(repoRoot, "tests", "peers", "node_modules", ".bin", name);
  try {
    accessSync(p, constants.X_OK);
    return p;
  } catch {
    return null;
  }
}

export interface Folders {
  root: string;
  home: string;
  data: string;
  config: string;
  db: string;
}

export function freshFolders(): Folders {
  const root = mkdtempSync(join(tmpdir(), "mv-e2e-"));
  const f = { root, home: join(root, "home"), data: join(root, "data"), config: join(root, "config") };
  for (const d of [f.home, f.data, f.config, join(root, "bin")]) spawnSync("mkdir", ["-p", d]);
  // The program's xdg-open: it writes down the address instead of opening a browser.
  const opener = join(root, "bin", "xdg-open");
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile(root)}'\n`);
  chmodSync(opener, 0o755);
  return { ...f, db: join(f.data, "morrowvane", "morrowvane.sqlite") };
}

const openedFile = (root: string) => join(root, "opened.txt");

/** The addresses the program has asked xdg-open to open, in order. */
export function openedUrls(folders: Folders): string[] {
  const file = openedFile(folders.root);
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

export interface Running {
  url: string;
  child: ChildProcess;
  output: () => string;
  stop: () => Promise<void>;
}

const ADDRESS = /Morrowvane is ready at (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)/;

export interface StartOptions {
  /** A first start: setup is not marked done, so the setup sheet may open. */
  firstRun?: boolean;
}

export async function startProgram(folders: Folders, options: StartOptions = {}): Promise<Running> {
  // setpriv gives the program SIGKILL as its parent-death signal, so a test process that is
  // itself killed (a stopped run, a crash) leaves no program behind.
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", programPath(), "--serve", "--port", "0"], {
    env: {
      ...process.env,
      MORROWVANE_NO_BROWSER: "1",
      PATH: `${join(folders.root, "bin")}${delimiter}${process.env.PATH ?? ""}`,
      HOME: folders.home,
      XDG_DATA_HOME: folders.data,
      XDG_CONFIG_HOME: folders.config,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout?.setEncoding("utf8");
  child.stderr?.setEncoding("utf8");
  child.stderr?.on("data", (d: string) => (out += d));
  const url = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the program printed no address in 60 s:\n${out}`)), 60_000);
    child.stdout?.on("data", (d: string) => {
      out += d;
      const m = ADDRESS.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m[1] as string);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the program exited (${code}) before it printed its address:\n${out}`));
    });
  });
  // A test program looks for no update (the check would ask the real update server) and has
  // been set up already unless the test is about the first start (the setup sheet would cover
  // the page under test).
  sqlite(folders.db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('check_updates_on_launch', 'false')");
  if (!options.firstRun) sqlite(folders.db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('setup_done', 'true')");
  const stop = () =>
    new Promise<void>((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      const kill = setTimeout(() => child.kill("SIGKILL"), 20_000);
      child.once("exit", () => {
        clearTimeout(kill);
        done();
      });
      child.kill("SIGTERM");
    });
  return { url, child, output: () => out, stop };
}

export function chromiumPath(): string | null {
  return process.env.MORROWVANE_CHROME || findOnPath(["chromium", "chromium-browser", "google-chrome-stable", "google-chrome"]);
}

export interface LaunchOptions {
  /** Keep Chromium's back/forward cache on, as it is in a user's browser (Playwright turns it off). */
  backForwardCache?: boolean;
  /** WebGL through SwiftShader, Chromium's software GPU (the default launch has no GPU at all). */
  webgl?: boolean;
}

export async function launchBrowser(root: string, options: LaunchOptions = {}): Promise<{ browser: Browser; close: () => Promise<void> }> {
  const exe = chromiumPath();
  if (!exe) throw new Error("no Chromium on PATH");
  // Playwright gives every launch a fresh, empty user-data-dir of its own.
  void root;
  const browser = await chromium.launch({
    executablePath: exe,
    headless: true,
    ignoreDefaultArgs: options.backForwardCache ? ["--disable-back-forward-cache"] : undefined,
    args: [
      ...(options.webgl ? ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"] : ["--disable-gpu"]),
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return { browser, close: () => browser.close() };
}

export interface Viewport {
  width: number;
  height: number;
}

export async function openPage(browser: Browser, url: string, viewport: Viewport = { width: 1360, height: 860 }): Promise<Page> {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(url);
  await page.locator("nav[aria-label='Pages']").waitFor();
  return page;
}

/** One call over the bridge, from inside the page (with the key its tab keeps), on a request of its own. */
export async function bridgeCall(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const answer = await page.evaluate(
    async ({ cmd, args }) => {
      const r = await fetch("/bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("mv.key") ?? ""}` },
        body: JSON.stringify({ cmd, args }),
      });
      if (r.status !== 200) return { ok: false, error: `the bridge answered HTTP ${r.status}` };
      return (await r.json()) as { ok: boolean; value?: unknown; error?: unknown };
    },
    { cmd, args },
  );
  if (!answer.ok) throw new Error(String(answer.error));
  return answer.value;
}

/**
 * One call posted the way the native window takes it (window.webkit.messageHandlers.mv), and the
 * reply that comes back through window.__mvBridge.receive.
 */
export async function postedCall(page: Page, id: number, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return page.evaluate(
    ({ id, cmd, args }) =>
      new Promise((resolve) => {
        const w = window as Window & {
          webkit?: { messageHandlers?: { mv?: { postMessage: (text: string) => void } } };
          __mvBridge?: { receive: (m: unknown) => void };
        };
        const bridge = w.__mvBridge as { receive: (m: unknown) => void };
        const before = bridge.receive;
        bridge.receive = (m) => {
          if ((m as { id?: number }).id === id) {
            bridge.receive = before;
            resolve(m);
          } else before(m);
        };
        w.webkit?.messageHandlers?.mv?.postMessage(JSON.stringify({ kind: "call", id, cmd, args }));
      }),
    { id, cmd, args },
  );
}

/** Reads one value with the sqlite3 command-line tool. */
export function sqlite(db: string, sql: string): string {
  const r = spawnSync("sqlite3", [db, sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
  return r.stdout.trim();
}

export async function eventually<T>(fn: () => T | Promise<T>, ok: (v: T) => boolean, what: string, ms = 20_000): Promise<T> {
  const until = Date.now() + ms;
  let last: T | undefined;
  let err: unknown;
  while (Date.now() < until) {
    try {
      last = await fn();
      if (ok(last)) return last;
    } catch (e) {
      err = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: never happened (last value ${JSON.stringify(last)}${err ? `, last error ${String(err)}` : ""})`);
}

export function removeFolders(f: Folders): void {
  rmSync(f.root, { recursive: true, force: true });
}

/**
 * Waits until the page has had no request in flight for half a second, leaving out its event
 * stream (Playwright's "networkidle" counts the stream, a fetch that stays open, and never comes).
 */
export async function networkQuiet(page: Page, ms = 30_000): Promise<void> {
  const open = new Set<unknown>();
  const counts = (r: { url: () => string }) => !r.url().includes("/bridge/events");
  const start = (r: { url: () => string }) => counts(r) && open.add(r);
  const end = (r: unknown) => open.delete(r);
  page.on("request", start);
  page.on("requestfinished", end);
  page.on("requestfailed", end);
  try {
    await page.waitForLoadState("load");
    const until = Date.now() + ms;
    let quietSince = Date.now();
    while (Date.now() - quietSince < 500) {
      if (Date.now() > until) throw new Error(`the page's requests did not settle in ${ms} ms`);
      await new Promise((r) => setTimeout(r, 50));
      if (open.size > 0) quietSince = Date.now();
    }
  } finally {
    page.off("request", start);
    page.off("requestfinished", end);
    page.off("requestfailed", end);
  }
}
