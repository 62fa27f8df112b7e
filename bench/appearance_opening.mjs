// The appearance page's opening in the real program (browser mode, a home of its own) in headless
// Chromium (SwiftShader WebGL) at 1280×800: every task over 50 ms within 4 s of the click, from the
// page's long-task entries, each named by what the renderer's trace shows inside it (script by
// function and file, style, layout, paint, GPU work), longest first.
// Usage: node bench/appearance_opening.mjs [runs]   (needs a built program, web/node_modules, chromium)
// Also called by bench/front_end_frames.mjs with its browser.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));

const TRACE = ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink", "gpu"];

/** What a long task holds: its direct timeline children summed by kind, the biggest three. */
function describe(events, task) {
  const end = task.ts + task.dur;
  const parts = new Map();
  for (const e of events) {
    if (e.ph !== "X" || e.tid !== task.tid || e === task || e.ts < task.ts || e.ts + (e.dur ?? 0) > end) continue;
    const name =
      e.name === "FunctionCall" || e.name === "EvaluateScript" || e.name === "v8.compile"
        ? `script ${e.args?.data?.functionName || ""}@${(e.args?.data?.url || "").replace(/^.*\//, "")}:${e.args?.data?.lineNumber ?? ""}:${e.args?.data?.columnNumber ?? ""}`
        : ["UpdateLayoutTree", "RecalculateStyles", "ParseAuthorStyleSheet"].includes(e.name)
          ? "style"
          : e.name === "Layout"
            ? "layout"
            : ["Paint", "PrePaint", "PaintImage", "Layerize", "Commit", "RasterTask", "UpdateLayer"].includes(e.name)
              ? "paint"
              : /GL|GPU|Gpu|WebGL|Shader|Canvas/.test(e.name)
                ? e.name
                : null;
    if (!name) continue;
    parts.set(name, (parts.get(name) ?? 0) + (e.dur ?? 0) / 1000);
  }
  return [...parts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 3)
    .map(([n, ms]) => `${n} ${ms.toFixed(0)}`)
    .join(", ");
}

/** One opening: the long tasks as [{ ms, what }], longest first. */
export async function openingTasks(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.goto(url);
    await page.locator("nav[aria-label='Pages']").waitFor();
    await page.waitForTimeout(1500); // the shell's own start-up work is not the page's
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => ({ start: e.startTime, ms: e.duration })))).observe({ type: "longtask" });
    });
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
    await cdp.send("Tracing.start", { categories: TRACE.join(","), transferMode: "ReportEvents" });
    await page.getByRole("link", { name: "APPEARANCE", exact: true }).click();
    await page.waitForTimeout(4000);
    const done = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
    await cdp.send("Tracing.end");
    await done;
    const long = await page.evaluate(() => window.__long);
    const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((r) => r.name === "RunTask" && r.pid === e.pid && r.tid === e.tid && r.dur > 50000));
    const tasks = main ? events.filter((e) => e.name === "RunTask" && e.pid === main.pid && e.tid === main.tid && e.dur > 50000) : [];
    tasks.sort((a, b) => b.dur - a.dur);
    const what = tasks.map((t) => describe(events, t));
    return long
      .map((l) => l.ms)
      .sort((a, b) => b - a)
      .map((ms, i) => ({ ms, what: what[i] ?? "" }));
  } finally {
    await page.close();
  }
}

/** Starts the program in browser mode with folders of its own; gives its address and a stop. */
export async function startProgram(tmp) {
  const bin = process.env.MORROWVANE_BIN || join(root, "build", "src", "startup", "morrowvane");
  const home = join(tmp, "home");
  execFileSync("mkdir", ["-p", home, join(tmp, "data"), join(tmp, "config")]);
  const child = spawn(bin, ["--serve", "--port", "0"], {
    env: { ...process.env, MORROWVANE_NO_BROWSER: "1", HOME: home, XDG_DATA_HOME: join(tmp, "data"), XDG_CONFIG_HOME: join(tmp, "config") },
    stdio: ["ignore", "pipe", "ignore"],
    detached: true,
  });
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
  };
  const url = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`no ready line from ${bin}`)), 60000);
    child.on("error", (e) => (clearTimeout(timer), fail(e)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Morrowvane is ready at (http:\/\/127\.0\.0\.1:\d+\/\?key=\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
  }).catch((e) => {
    stop();
    throw e;
  });
  // Set up already and looking for no update, as the end-to-end tests' program is.
  const db = join(tmp, "data", "morrowvane", "morrowvane.sqlite");
  execFileSync("sqlite3", [db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('check_updates_on_launch', 'false'), ('setup_done', 'true')"]);
  return { url, stop };
}

export function launch(chromium) {
  return chromium.launch({
    executablePath: process.env.MORROWVANE_CHROME || "/usr/bin/chromium",
    headless: true,
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist", "--no-first-run"],
  });
}

export function summary(tasks) {
  if (!tasks.length) return "no task over 50 ms";
  return `${tasks.length} task(s) over 50 ms: ${tasks.map((t) => `${t.ms.toFixed(0)} ms${t.what ? ` (${t.what})` : ""}`).join("; ")}`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const runs = Number(process.argv[2] ?? 3);
  const require = createRequire(join(root, "web", "package.json"));
  const { chromium } = require("playwright-core");
  const tmp = mkdtempSync(join(tmpdir(), "mv-ap-open-"));
  const browser = await launch(chromium);
  const program = await startProgram(tmp).catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
  try {
    for (let i = 0; i < runs; i++) console.log(`opening ${i + 1}: ${summary(await openingTasks(browser, program.url))}`);
  } finally {
    program.stop();
    await browser.close();
    rmSync(tmp, { recursive: true, force: true });
  }
}
