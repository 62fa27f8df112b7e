import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { defaultSettings, EFFECTS, exportHtml, exportText, loopFrames } from "../src/ascii/studio";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";

const CLASSIC = new Set([..." .:-=+*#%@"]);

async function openStudio(page: Page) {
  await page.goto(new URL("/studio", page.url()).href.replace(/#.*$/, ""));
  await page.getByRole("img", { name: /^ASCII animation: / }).waitFor();
}

const stage = (page: Page) => page.getByRole("img", { name: /^ASCII animation: / });

describe("ASCII studio", () => {
  const mv = useProgram();

  it("draws each effect as rows × cols cells of its ramp at every stage size", async () => {
    for (const viewport of [{ width: 1100, height: 700 }, { width: 1600, height: 1000 }]) {
      const page = await mv.page(viewport);
      await openStudio(page);
      for (const e of EFFECTS) {
        await page.getByRole("option", { name: new RegExp(` ${e.title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).click();
        await expect.poll(() => stage(page).getAttribute("aria-label")).toBe(`ASCII animation: ${e.title}`);
        const [cols, rows, text] = await stage(page).evaluate((el) => [Number(el.dataset.cols), Number(el.dataset.rows), el.textContent ?? ""] as const);
        const lines = text.split("\n");
        expect(lines.length, e.id).toBe(rows);
        for (const l of lines) {
          expect([...l].length, e.id).toBe(cols);
          for (const c of l) expect(CLASSIC.has(c), `${e.id} "${c}"`).toBe(true);
        }
        // The grid fills the stage's box.
        const fits = await stage(page).evaluate((el) => {
          const box = (el.parentElement as HTMLElement).getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return r.width <= box.width && r.height <= box.height;
        });
        expect(fits, e.id).toBe(true);
      }
      await page.close();
    }
  });

  it("plays an exported HTML loop in Chromium", async () => {
    const frames = loopFrames({ ...defaultSettings("donut"), cols: 40, rows: 12 }, 6);
    const html = exportHtml(frames, "DONUT </title>", 24, { light: false, base: "#000000", mint: "#B0FA85" });
    const page = await mv.page();
    const blank = await page.context().newPage();
    await blank.setContent(html);
    const seen = new Set<string>();
    for (let i = 0; i < 20 && seen.size < 3; i++) {
      seen.add((await blank.locator("pre").textContent()) ?? "");
      await blank.waitForTimeout(45);
    }
    expect(seen.size).toBeGreaterThanOrEqual(3);
    for (const f of seen) expect(frames).toContain(f);
    expect(await blank.title()).toBe("DONUT </title>");
    await blank.close();
    await page.close();
  });

  // Needs the sprite and export commands of the back end (studio_save_text).
  it("saves a text export through the in-page picker with exactly the page's frames", async () => {
    const folder = join(mv.folders.home, "loops");
    mkdirSync(folder, { recursive: true });
    const page = await mv.page();
    await openStudio(page);
    await page.getByRole("button", { name: "[ ❚❚ PAUSE ]" }).click();
    const dialog = page.getByRole("dialog", { name: "SAVE AS" });
    await page.getByRole("button", { name: "EXPORT .TXT" }).click();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator(".studio-note").textContent()).toBe("");

    await page.getByRole("button", { name: "EXPORT .TXT" }).click();
    await dialog.getByRole("button", { name: "loops/", exact: true }).click();
    await expect.poll(() => dialog.getByLabel("Current folder").textContent()).toBe(folder);
    expect(await dialog.getByLabel("FILE NAME").inputValue()).toBe("ascii-ripple.txt");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => page.locator(".studio-note").textContent()).toBe("saved ascii-ripple.txt");
    expect(readdirSync(folder)).toEqual(["ascii-ripple.txt"]);
    const [cols, rows] = await stage(page).evaluate((el) => [Number(el.dataset.cols), Number(el.dataset.rows)]);
    const text = readFileSync(join(folder, "ascii-ripple.txt"), "utf8");
    expect(text).toBe(exportText(loopFrames({ ...defaultSettings("ripple"), cols, rows }, 120)));
    expect(text.split("\f").length - 1).toBe(119);
    await page.close();
  });

  it("keeps the creatures' drawn glyphs inside the stage's box at three sizes", async () => {
    for (const viewport of [{ width: 1000, height: 640 }, { width: 1360, height: 860 }, { width: 1900, height: 1150 }]) {
      const page = await mv.page(viewport);
      await openStudio(page);
      await page.getByRole("radio", { name: "CREATURES" }).click();
      await page.getByRole("option", { name: /^BACKYARD/ }).click();
      await expect.poll(() => stage(page).getAttribute("aria-label")).toBe("ASCII animation: BACKYARD");
      await page.waitForTimeout(500);
      const outside = await stage(page).evaluate((el) => {
        const box = (el.parentElement as HTMLElement).getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(el);
        const bad: string[] = [];
        for (const r of range.getClientRects())
          if (r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5))
            bad.push(`${r.left},${r.top},${r.right},${r.bottom} outside ${box.left},${box.top},${box.right},${box.bottom}`);
        return bad;
      });
      expect(outside, `${viewport.width}×${viewport.height}`).toEqual([]);
      await page.close();
    }
  });

  // Needs the sprite commands of the back end (studio_sprite_save, studio_sprites_list).
  it("walks a saved sprite in a scene", async () => {
    const page = await mv.page();
    const sprite = { id: "e2e-blob", name: "Blob", facesRight: true, fps: 4, motion: "walker", anims: { move: [["<##>"], ["<==>"]] } };
    await bridgeCall(page, "studio_sprite_save", { sprite });
    await openStudio(page);
    await page.getByRole("radio", { name: "CREATURES" }).click();
    await page.getByRole("button", { name: "CLEAR" }).click();
    await page.getByRole("button", { name: "More Blob" }).click();
    await expect.poll(async () => /<##>|<==>/.test((await stage(page).textContent()) ?? "")).toBe(true);
    const places = new Set<number>();
    for (let i = 0; i < 10; i++) {
      places.add(((await stage(page).textContent()) ?? "").indexOf("<"));
      await page.waitForTimeout(150);
    }
    expect(places.size).toBeGreaterThan(1);
    await page.close();
  });

  it("browses the effects in the gallery: search, pins, the detail and USE IN STUDIO", async () => {
    const page = await mv.page();
    await openStudio(page);
    await page.getByRole("button", { name: "BROWSE ALL 11 EFFECTS ▸" }).click();
    const sheet = page.getByRole("dialog", { name: "EFFECTS" });
    await expect.poll(() => sheet.locator(".gallery-card").count()).toBe(11);
    await sheet.getByLabel("Search").fill("sparks");
    await expect.poll(() => sheet.locator(".gallery-card .ap-name").allTextContents()).toEqual(["CAMPFIRE"]);
    await sheet.getByRole("button", { name: "Pin CAMPFIRE" }).click();
    await sheet.getByLabel("Search").fill("");
    await sheet.getByRole("button", { name: /^PINNED/ }).click();
    await expect.poll(() => sheet.locator(".gallery-card .ap-name").allTextContents()).toEqual(["CAMPFIRE"]);
    expect(await page.evaluate(() => localStorage.getItem("gallery.studio.pins"))).toBe('["campfire"]');
    await sheet.getByRole("button", { name: "LEDGER" }).click();
    expect(await page.evaluate(() => localStorage.getItem("gallery.studio.mode"))).toBe("ledger");
    await sheet.getByRole("cell", { name: "CAMPFIRE" }).click();
    const detail = page.getByRole("dialog", { name: "CAMPFIRE" });
    await expect.poll(() => detail.locator(".frame-title").textContent()).toBe("┤ No. 0011 · CAMPFIRE ├");
    expect(await detail.locator(".gallery-also button").allTextContents()).toEqual(["RAIN ON WATER", "DOOM FIRE", "STARFIELD WARP"]);
    // Escape closes the detail first, then the sheet.
    await page.keyboard.press("Escape");
    await expect.poll(() => detail.count()).toBe(0);
    expect(await sheet.count()).toBe(1);
    await sheet.getByRole("button", { name: "GRID" }).click();
    await sheet.getByRole("button", { name: /^ALL/ }).click();
    await sheet.locator(".gallery-open", { hasText: "DONUT" }).click();
    await page.getByRole("dialog", { name: "DONUT" }).getByRole("button", { name: "[ USE IN STUDIO ]" }).click();
    await expect.poll(() => sheet.count()).toBe(0);
    await expect.poll(() => stage(page).getAttribute("aria-label")).toBe("ASCII animation: DONUT");
    await page.close();
  });
});
