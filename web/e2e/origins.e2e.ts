import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import { runAgentOnce } from "./agent_run";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, said as saidBy } from "./standin_models";

const MODEL = "qwen3:8b";
const recorderScript = resolve(fileURLToPath(new URL(".", import.meta.url)), "recorder.mjs");

interface Recorded {
  method: string;
  url: string;
  headers: Record<string, string | string[]>;
  body: string;
}

const records = (file: string): Recorded[] =>
  existsSync(file)
    ? readFileSync(file, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l) as Recorded)
    : [];
const reports = (file: string) =>
  records(file)
    .filter((r) => r.url.startsWith("/report"))
    .map((r) => JSON.parse(r.body) as { from: string; tries: Record<string, unknown> });

// Every request another server received: no key, no cookie, no credentials, no address of ours.
function expectNothingOfOurs(seen: Recorded[], key: string, ours: string): void {
  for (const r of seen) {
    expect(JSON.stringify(r)).not.toContain(key);
    expect(r.headers.cookie).toBeUndefined();
    expect(r.headers.authorization).toBeUndefined();
    expect(String(r.headers.referer ?? "")).not.toContain(ours);
  }
}

// What a page of another origin tried against the bridge, and what it got: never a call that
// ran, never the key.
function expectRefused(tries: Record<string, unknown>, key: string, framed: boolean): void {
  // A cross-origin call with a JSON body is stopped by the browser (no CORS answer) or by the
  // program's origin check; the simple one reaches the program and is refused unseen.
  expect(String(tries.invoke)).toMatch(/^(failed: TypeError|403)$/);
  expect(tries.invoke_simple).toBe("opaque");
  expect(String(tries.events)).toMatch(/^(failed: TypeError|403)$/);
  if (framed) {
    // The frame reads nothing of the page around it.
    expect(String(tries.top_storage)).toMatch(/^failed: /);
    expect(String(tries.top_address)).toMatch(/^failed: /);
  } else {
    expect(tries.top_storage).toBe("null");
  }
  expect(tries.referrer).toBe("");
  // A sandboxed frame may not even read its own cookies.
  expect(String(tries.cookies)).toMatch(framed ? /^(|failed: SecurityError)$/ : /^$/);
  expect(JSON.stringify(tries)).not.toContain(key);
}

// Browser mode's key never reaches another server on 127.0.0.1: not in a cookie (browsers send
// cookies to every port of a host), not in an address, not in a Referer; and a page of another
// port cannot call the bridge.
describe("browser mode's key and other origins", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime(MODEL, [saidBy(MODEL, "DONE: the page is there")]));
  const children: ChildProcess[] = [];
  afterAll(() => {
    for (const c of children) c.kill("SIGTERM");
  });

  function startRecorder(file: string): Promise<string> {
    const child = spawn("node", [recorderScript, file, "0", new URL(mv.program.url).port], { stdio: ["ignore", "pipe", "inherit"] });
    children.push(child);
    return new Promise((ok, fail) => {
      child.stdout?.setEncoding("utf8");
      child.stdout?.on("data", (d: string) => {
        const m = /Local: (http:\/\/127\.0\.0\.1:\d+)\//.exec(d);
        if (m) ok(m[1] as string);
      });
      child.on("exit", (code) => fail(new Error(`the recorder exited (${code})`)));
    });
  }

  it("keeps the key in the tab through reloads, history and new tabs, and sends it nowhere else", async () => {
    const key = new URL(mv.program.url).searchParams.get("key") as string;
    const file = join(mv.folders.root, "recorded-top.jsonl");
    const recorder = await startRecorder(file);
    const page = await mv.page();
    const context = page.context();
    expect(page.url()).toBe(new URL(mv.program.url).origin + "/");
    expect(await context.cookies()).toEqual([]);

    // A reload keeps the key (the tab's sessionStorage).
    await page.reload();
    await page.locator("nav[aria-label='Pages']").waitFor();
    expect(await bridgeCall(page, "get_setting", { key: "e2e_missing" })).toBeNull();

    // Away to another server on 127.0.0.1 and back.
    await page.goto(`${recorder}/landing`);
    await expect.poll(() => page.title()).toBe("Recorder done");
    await page.goBack();
    await page.locator("nav[aria-label='Pages']").waitFor();
    expect(await bridgeCall(page, "get_setting", { key: "e2e_missing" })).toBeNull();
    await page.goForward();
    await expect.poll(() => page.title()).toBe("Recorder done");
    await page.goBack();
    await page.locator("nav[aria-label='Pages']").waitFor();

    // A link of ours opened in a new tab, and a tab the page opens itself: each gets the key in
    // its address's fragment, which leaves the address at once.
    for (const open of [
      () => page.getByRole("link", { name: "SETTINGS", exact: true }).click({ button: "middle" }),
      () => page.getByRole("link", { name: "PROJECTS", exact: true }).click({ modifiers: ["Control"] }),
      () => page.evaluate(() => void window.open("/activity", "_blank")),
    ]) {
      const [tab] = await Promise.all([context.waitForEvent("page"), open()]);
      await tab.locator("nav[aria-label='Pages']").waitFor();
      expect(tab.url()).not.toContain(key);
      expect(await bridgeCall(tab, "get_setting", { key: "e2e_missing" })).toBeNull();
      await tab.close();
    }
    // A new tab opened from the address the program printed.
    const printed = await context.newPage();
    await printed.goto(mv.program.url);
    await printed.locator("nav[aria-label='Pages']").waitFor();
    expect(await bridgeCall(printed, "get_setting", { key: "e2e_missing" })).toBeNull();
    await printed.close();

    const seen = records(file);
    expect(seen.filter((r) => r.url.startsWith("/landing")).length).toBeGreaterThanOrEqual(2);
    expectNothingOfOurs(seen, key, new URL(mv.program.url).host);
    const [report] = reports(file);
    expectRefused(report!.tries, key, false);
    await page.close();
  });

  it("a page of another port cannot call the bridge, with or without a browser", async () => {
    const origin = new URL(mv.program.url).origin;
    const call = JSON.stringify({ cmd: "set_setting", args: { key: "e2e_stolen", value: 1 } });
    const post = (headers: Record<string, string>) => fetch(`${origin}/bridge/invoke`, { method: "POST", headers, body: call }).then((r) => r.status);
    expect(await post({ Origin: "http://127.0.0.1:1", "Content-Type": "text/plain" })).toBe(403);
    expect(await post({ "Content-Type": "text/plain" })).toBe(401);
    expect(await post({ Cookie: `mv_key_${new URL(origin).port}=${new URL(mv.program.url).searchParams.get("key")}` })).toBe(401);
    expect(sqlite(mv.folders.db, "SELECT count(*) FROM settings WHERE key = 'e2e_stolen'")).toBe("0");
  });

  it("the project's own server, framed in the preview pane, receives nothing that opens the bridge", async () => {
    const key = new URL(mv.program.url).searchParams.get("key") as string;
    const project = join(mv.folders.root, "shop");
    const file = join(mv.folders.root, "recorded-frame.jsonl");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "index.html"), "<!doctype html><body><h1>Shop</h1></body>");
    // The program's port alone: the dev server's echoed command line holds no address of ours,
    // which the pane would take for the dev server's.
    const dev = `node ${JSON.stringify(recorderScript)} ${JSON.stringify(file)} 0 ${new URL(mv.program.url).port}`;
    writeFileSync(join(project, "package.json"), JSON.stringify({ scripts: { dev } }));

    const page = await mv.page();
    await runAgentOnce(page, { base: mv.program.url, db: mv.folders.db, endpoint: standin.baseUrl, project, model: MODEL, objective: "Look at the shop" });
    const card = page.getByLabel("Result", { exact: true });
    await card.getByRole("button", { name: "Open the preview" }).click();
    const pane = page.getByLabel("Preview", { exact: true });
    await pane.waitFor();
    await pane.getByRole("button", { name: "▶ RUN DEV SERVER" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Run it" }).click();
    const frame = pane.locator("iframe");
    await expect.poll(() => pane.textContent(), { timeout: 20_000 }).toContain("CONSOLE · npm run dev");
    await expect.poll(() => frame.getAttribute("src"), { timeout: 30_000 }).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/);
    await eventually(() => reports(file), (r) => r.length > 0, "the framed page reports what it tried", 30_000);

    const seen = records(file);
    expect(seen.length).toBeGreaterThanOrEqual(2);
    expectNothingOfOurs(seen, key, new URL(mv.program.url).host);
    expectRefused(reports(file)[0]!.tries, key, true);
    expect(sqlite(mv.folders.db, "SELECT count(*) FROM settings WHERE key = 'e2e_stolen'")).toBe("0");
    await pane.getByRole("button", { name: "■ STOP" }).click();
    await expect.poll(() => pane.textContent(), { timeout: 20_000 }).toContain("stopped");
    await page.close();
  });
});
