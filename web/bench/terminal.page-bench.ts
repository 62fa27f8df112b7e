import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { eventually } from "../e2e/harness";
import { useProgram } from "../e2e/fixture";
import { openProjectTerminal, panel } from "../e2e/terminal_panel";

// `cat` of a large file in the terminal panel until xterm has drawn the line after it, against
// the same `cat` into a bare pseudo-terminal (script(1), its output thrown away), in one run.
const MB = Number(process.env.MV_BENCH_XTERM_MB ?? "100");

const mv = useProgram();

it(`cat of ${MB} MB through xterm in the terminal panel`, async () => {
  const folder = join(mv.folders.home, "work", "xterm-bench");
  mkdirSync(folder, { recursive: true });
  // Printable lines of 100 characters: what a build log looks like to the emulator.
  const line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_=+[]{}<>.,;:!?@#$%^&*()~ 0123456789\n";
  const chunk = line.repeat(10_000);
  const file = join(folder, "big.txt");
  const parts: string[] = [];
  for (let i = 0; i < MB; i++) parts.push(chunk);
  writeFileSync(file, parts.join(""));
  const bytes = chunk.length * MB;

  const bareStart = performance.now();
  const bare = spawnSync("script", ["-qec", `cat ${file}`, "/dev/null"], { stdio: ["ignore", "ignore", "inherit"] });
  const bareMs = performance.now() - bareStart;
  expect(bare.status).toBe(0);

  const page = await mv.page();
  await openProjectTerminal(page, mv.program.url, folder);
  await page.locator(`${panel} .xterm`).click();
  await page.keyboard.type("cat big.txt; echo XTERM-$((40+2))-DONE");
  const start = performance.now();
  await page.keyboard.press("Enter");
  await eventually(
    () => page.locator(`${panel} .xterm-rows`).textContent().then((t) => t ?? ""),
    (t) => t.includes("XTERM-42-DONE"),
    "the line after the cat is drawn",
    600_000,
  );
  const xtermMs = performance.now() - start;
  const mibs = (ms: number) => (bytes / (1 << 20) / (ms / 1000)).toFixed(1);
  console.log(
    `through xterm: ${xtermMs.toFixed(0)} ms (${mibs(xtermMs)} MiB/s); bare pty: ${bareMs.toFixed(0)} ms (${mibs(bareMs)} MiB/s); ratio ${(bareMs / xtermMs).toFixed(2)}`,
  );
  await page.close();
});
