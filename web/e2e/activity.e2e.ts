import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";

describe("activity page", () => {
  const mv = useProgram();

  it("lists logged entries, filters them and counts new ones while scrolled up", async () => {
    const page = await mv.page();
    const log = (level: string, source: string, text: string) => bridgeCall(page, "log_activity", { level, source, text });
    for (let i = 0; i < 60; i++) await log("info", "e2ebulk", `bulk entry ${i}`);
    await log("warn", "e2ewarn", "disk is getting full");
    await log("error", "e2eerr", "the model crashed");

    await page.goto(new URL("/activity", mv.program.url).href.replace(/#.*$/, ""));
    const rows = page.locator(".log .log-row");
    const texts = () => rows.locator(".txt").allTextContents();
    await expect.poll(async () => (await texts()).includes("the model crashed")).toBe(true);
    // Oldest first, the newest at the end, scrolled into view.
    const all = await texts();
    expect(all.indexOf("bulk entry 0")).toBeLessThan(all.indexOf("the model crashed"));
    expect(all.at(-1)).toBe("the model crashed");
    await expect.poll(() => page.locator(".log").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(30);
    await expect.poll(() => page.locator(".log-row .lvl").last().textContent()).toBe("ERR");

    // Levels.
    await page.getByRole("button", { name: "◉ WARN" }).click();
    await expect.poll(async () => (await texts()).includes("disk is getting full")).toBe(false);
    await page.getByRole("button", { name: "○ WARN" }).click();
    await expect.poll(async () => (await texts()).includes("disk is getting full")).toBe(true);

    // Text search (case-insensitive, also over the source).
    await page.getByPlaceholder("grep log…").fill("  CRASHED ");
    await expect.poll(() => texts()).toEqual(["the model crashed"]);
    await page.getByPlaceholder("grep log…").fill("e2ewarn");
    await expect.poll(() => texts()).toEqual(["disk is getting full"]);
    await page.getByRole("button", { name: "RESET FILTERS" }).click();

    // Sources: hiding every source leaves nothing, and COPY and both exports are disabled.
    const sources = page.locator(".act-sources button.chip");
    const first = await sources.first().textContent();
    expect(first).toContain("e2ebulk");
    expect(first).toContain("60");
    for (const b of await sources.all()) await b.click();
    await expect.poll(() => page.locator(".log-empty").textContent()).toContain("(nothing matches the filter)");
    for (const name of ["COPY", "EXPORT .TXT", "EXPORT .JSON"]) {
      expect(await page.getByRole("button", { name, exact: true }).isDisabled()).toBe(true);
    }
    await page.getByRole("button", { name: "RESET FILTERS" }).click();
    await expect.poll(async () => (await texts()).length).toBeGreaterThan(60);

    // Scrolled up, a new entry is counted instead of scrolled to.
    await page.locator(".log").evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
    });
    await expect.poll(() => page.getByRole("button", { name: "○ FOLLOW" }).count()).toBe(1);
    await log("info", "e2elate", "arrived while scrolled up");
    await expect.poll(() => page.getByRole("button", { name: /new$/ }).textContent(), { timeout: 15_000 }).toBe("↓ 1 new");
    expect(await page.locator(".log").evaluate((el) => el.scrollTop)).toBe(0);
    await page.getByRole("button", { name: "↓ 1 new" }).click();
    await expect.poll(() => page.locator(".log").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(30);
    await expect.poll(() => page.getByRole("button", { name: "◉ FOLLOWING" }).count()).toBe(1);
    expect((await texts()).at(-1)).toBe("arrived while scrolled up");
    await page.close();
  });

  it("exports the shown entries in browser mode through the in-page picker, inside home only", async () => {
    const page = await mv.page();
    await bridgeCall(page, "log_activity", { level: "info", source: "e2eexport", text: "to be exported" });
    const folder = join(mv.folders.home, "exports");
    mkdirSync(folder, { recursive: true });
    await page.goto(new URL("/activity", mv.program.url).href.replace(/#.*$/, ""));
    await page.getByPlaceholder("grep log…").fill("to be exported");
    await expect.poll(() => page.locator(".log .log-row .txt").allTextContents()).toEqual(["to be exported"]);

    // Cancelled: nothing written, no status.
    await page.getByRole("button", { name: "EXPORT .JSON", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "SAVE AS" });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(readdirSync(folder)).toEqual([]);

    // Saved: a folder of home chosen in the list, the suggested name kept.
    await page.getByRole("button", { name: "EXPORT .JSON", exact: true }).click();
    await dialog.getByRole("button", { name: "exports/", exact: true }).click();
    await expect.poll(() => dialog.getByLabel("Current folder").textContent()).toBe(folder);
    const name = await dialog.getByLabel("FILE NAME").inputValue();
    expect(name).toMatch(/^morrowvane-activity-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.json$/);
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    const saved = join(folder, name);
    await expect.poll(() => page.locator(".act-status").textContent()).toBe(`exported 1 entries to ${saved}`);
    const rows = JSON.parse(readFileSync(saved, "utf8")) as { text: string }[];
    expect(rows.map((r) => r.text)).toEqual(["to be exported"]);

    // A typed folder outside home is refused with the back end's sentence; nothing is written.
    const outside = join(mv.folders.root, "outside");
    mkdirSync(outside, { recursive: true });
    await page.getByRole("button", { name: "EXPORT .TXT", exact: true }).click();
    await dialog.getByLabel("FOLDER PATH").fill(outside);
    await dialog.getByLabel("FILE NAME").fill("log.txt");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await expect
      .poll(() => page.locator(".act-status").textContent())
      .toBe(`export failed: Could not save ${outside}/log.txt: choose a place inside your home folder (${mv.folders.home}).`);
    expect(existsSync(join(outside, "log.txt"))).toBe(false);
    await page.close();
  });
});
