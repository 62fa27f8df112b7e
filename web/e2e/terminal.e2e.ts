import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { eventually } from "./harness";
import { useProgram } from "./fixture";
import { openProjectTerminal, panel } from "./terminal_panel";


/** What the shown terminal has on its screen, one text. */
const screen = (page: Page) => page.locator(`${panel} .xterm-rows`).textContent().then((t) => t ?? "");

/** Live processes whose working folder is `folder`. */
function processesIn(folder: string): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) === folder) out.push(Number(name));
    } catch {
      // gone, or not ours to look at
    }
  }
  return out;
}

async function run(page: Page, line: string, marker: RegExp): Promise<RegExpExecArray> {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
  const text = await eventually(() => screen(page), (t) => marker.test(t), `the terminal shows ${marker}`);
  return marker.exec(text) as RegExpExecArray;
}

describe("terminal panel", () => {
  const mv = useProgram();

  it("runs the project's shell fitted to the panel, follows its grip, keeps keys in order, exits, restarts and closes", async () => {
    const folder = join(mv.folders.home, "work", "term-app");
    mkdirSync(folder, { recursive: true });
    const real = realpathSync(folder);
    const page = await mv.page();
    await openProjectTerminal(page, mv.program.url, folder);

    // The shell sees the columns the panel was fitted to.
    const host = page.locator(`${panel} .term-host`);
    await page.locator(`${panel} .xterm`).click();
    const cols = Number(await host.getAttribute("data-cols"));
    expect(cols).toBeGreaterThan(20);
    expect(Number((await run(page, "echo C=$(tput cols)", /C=(\d+)/))[1])).toBe(cols);

    // What paints an empty spot of the terminal is the theme's base colour.
    const colours = await page.evaluate((sel) => {
      const probe = document.createElement("div");
      probe.style.background = "var(--base)";
      document.body.append(probe);
      const base = getComputedStyle(probe).backgroundColor;
      probe.remove();
      const r = (document.querySelector(`${sel} .term-host`) as HTMLElement).getBoundingClientRect();
      let el = document.elementFromPoint(r.right - 30, r.bottom - 4) as HTMLElement | null;
      let view = "";
      for (; el && !view; el = el.parentElement) {
        const bg = getComputedStyle(el).backgroundColor;
        if (bg !== "rgba(0, 0, 0, 0)" && bg !== "transparent") view = bg;
      }
      return { base, view };
    }, panel);
    expect(colours.view).toBe(colours.base);

    // Dragging the grip up makes the terminal taller, and the shell is told.
    const rowsBefore = Number(await host.getAttribute("data-rows"));
    const grip = page.getByRole("separator", { name: "Resize terminal (drag, or ↑/↓)" });
    const box = await grip.boundingBox();
    if (!box) throw new Error("the grip is not laid out");
    await page.mouse.move(box.x + 40, box.y + 3);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y - 150, { steps: 6 });
    await page.mouse.up();
    await expect.poll(async () => Number(await host.getAttribute("data-rows"))).toBeGreaterThan(rowsBefore);
    const rowsAfter = Number(await host.getAttribute("data-rows"));
    await page.locator(`${panel} .xterm`).click();
    const size = await run(page, "echo S=$(stty size)", /S=(\d+) (\d+)/);
    expect([Number(size[1]), Number(size[2])]).toEqual([rowsAfter, cols]);

    // 10,000 keys typed fast reach the program in the order typed.
    let typed = "";
    for (let i = 0; typed.length < 10_000; i++) typed += `${String(i).padStart(5, "0")}${"abcdefghij".repeat(4)}\n`;
    typed = typed.slice(0, 10_000 - 1) + "\n";
    await run(page, "cat > keys.txt; echo K=$((2+3))", /cat > keys\.txt/);
    await page.keyboard.type(typed);
    await page.keyboard.press("Control+d");
    await run(page, "", /K=5/);
    expect(readFileSync(join(folder, "keys.txt"), "utf8")).toBe(typed);

    // The shell's end stays on screen with a RESTART; CLOSE ends the new shell and the panel.
    await run(page, "exit 3", /\[shell exited with code 3\]/);
    await page.getByRole("button", { name: "↻ RESTART" }).click();
    await page.locator(`${panel} .xterm`).click();
    await run(page, "echo R=$((6*7))", /R=42/);
    await eventually(async () => processesIn(real).length, (n) => n > 0, "the new shell runs in the project");
    await page.getByRole("button", { name: "✕ CLOSE" }).click();
    await expect.poll(() => page.locator(".term-panel").count()).toBe(0);
    await eventually(async () => processesIn(real), (pids) => pids.length === 0, "nothing is left in the project", 2_000);
    await page.close();
  });

  it("shows a full-screen program as tmux shows it at the same size", async () => {
    const folder = join(mv.folders.home, "work", "less-app");
    mkdirSync(folder, { recursive: true });
    const lines = Array.from({ length: 200 }, (_, i) => `line ${String(i + 1).padStart(3, "0")} ${"·".repeat(i % 50)} end`);
    writeFileSync(join(folder, "fixture.txt"), lines.join("\n") + "\n");
    const page = await mv.page();
    await openProjectTerminal(page, mv.program.url, folder);
    const host = page.locator(`${panel} .term-host`);
    await page.locator(`${panel} .xterm`).click();
    const cols = Number(await host.getAttribute("data-cols"));
    const rows = Number(await host.getAttribute("data-rows"));
    await page.keyboard.type("less fixture.txt");
    await page.keyboard.press("Enter");
    await eventually(() => screen(page), (t) => t.includes("line 001") && t.includes("fixture.txt"), "less shows the file");

    const socket = `mv-e2e-${process.pid}`;
    const tmux = (...args: string[]) => spawnSync("tmux", ["-L", socket, "-f", "/dev/null", ...args], { cwd: folder, encoding: "utf8" });
    tmux("new-session", "-d", "-x", String(cols), "-y", String(rows), "less fixture.txt");
    let theirs = "";
    try {
      theirs = await eventually(() => tmux("capture-pane", "-p").stdout, (t) => t.includes("fixture.txt"), "tmux shows the file");
    } finally {
      tmux("kill-server");
    }
    const ours = await page.locator(`${panel} .xterm-rows > div`).allTextContents();
    const tidy = (l: string) => l.replace(/\u00a0/g, " ").trimEnd();
    expect(ours.map(tidy)).toEqual(theirs.replace(/\n$/, "").split("\n").map(tidy));
    await page.keyboard.press("q");
    await page.close();
  });
});
