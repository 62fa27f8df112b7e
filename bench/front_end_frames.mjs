#!/usr/bin/env node
// Frame times of the front end's animations in headless Chromium at 1280×800 (performance.now),
// with the effects module's C compiled natively at -O2 as the peer in the same run.
// Usage: node bench/front_end_frames.mjs [frames]   (needs web/node_modules, clang, chromium)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { launch, openingTasks, startProgram, summary } from "./appearance_opening.mjs";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const web = join(root, "web");
const frames = Number(process.argv[2] ?? 300);
const require = createRequire(join(web, "package.json"));
const { build } = await import(require.resolve("vite"));
const { chromium } = require("playwright-core");

const tmp = mkdtempSync(join(tmpdir(), "mv-fe-bench-"));
try {
  execFileSync("node", [join(web, "scripts", "build-wasm.mjs"), join(tmp, "veskfx.wasm"), "--force"], { stdio: "inherit" });
  const native = join(tmp, "veskfx_native");
  execFileSync("clang", ["-O2", "-DVESKFX_NATIVE", "-o", native, join(root, "bench", "programs", "veskfx_native.c"), join(web, "wasm", "veskfx.c"), "-lm"], { stdio: "inherit" });
  const nativeMs = new Map(
    execFileSync(native, [String(frames)], { encoding: "utf8" })
      .trim()
      .split("\n")
      .map((l) => l.split(" "))
      .map(([k, , , ms]) => [k, Number(ms)]),
  );

  await build({
    root: web,
    logLevel: "warn",
    configFile: false,
    build: { outDir: join(tmp, "out"), emptyOutDir: true, lib: { entry: join(web, "bench", "entry.ts"), name: "bench", formats: ["iife"], fileName: () => "bench.js" } },
  });
  const script = readFileSync(join(tmp, "out", "bench.js"), "utf8");
  const wasm = readFileSync(join(tmp, "veskfx.wasm")).toString("base64");

  const browser = await launch(chromium);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.setContent("<!doctype html><body></body>");
  await page.addScriptTag({ content: script });
  const figures = await page.evaluate(
    async ({ wasm, frames }) => {
      const bytes = Uint8Array.from(atob(wasm), (c) => c.charCodeAt(0)).buffer;
      return window.bench.run(bytes, frames);
    },
    { wasm, frames },
  );

  // The appearance page's opening in the real program, three times (bench/appearance_opening.mjs).
  let opening;
  try {
    const program = await startProgram(tmp);
    try {
      const runs = [];
      for (let i = 0; i < 3; i++) runs.push(`\n  opening ${i + 1}: ${summary(await openingTasks(browser, program.url))}`);
      opening = runs.join("");
    } finally {
      program.stop();
    }
  } catch (e) {
    opening = `not measured: ${e.message}`;
  }
  await browser.close();

  const f2 = (v) => v.toFixed(3);
  let group = "";
  for (const f of figures) {
    if (f.group !== group) {
      group = f.group;
      console.log(`\n${group}`);
    }
    const peer = group === "veskfx" ? nativeMs.get(f.name) : undefined;
    const ratio = peer
      ? `  (step+render ${f2(f.compute)} ms)  native ${f2(peer)} ms  wasm/native ${(f.mean / peer).toFixed(2)}× (${(f.compute / peer).toFixed(2)}× without the paint)`
      : "";
    console.log(`  ${f.name.padEnd(22)} ${f.size.padEnd(9)} mean ${f2(f.mean)} ms  p95 ${f2(f.p95)} ms${ratio}`);
  }
  console.log(`\nappearance page opening: ${opening}`);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
