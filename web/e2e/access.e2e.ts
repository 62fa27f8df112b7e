// Keyboard and contrast on every page: rendered text measured against the background it is drawn
// on, the focus ring a keyboard user sees, and a dialog that holds and returns the focus.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";

const PAGES = [
  "/", "/chat", "/agents", "/flows", "/activity", "/appearance", "/studio", "/library", "/projects", "/models",
  "/settings", "/visualizer", "/performance", "/settings/autopilot", "/mcp", "/lab", "/ideas", "/arena", "/skills",
  "/evals", "/images", "/sprites", "/quick",
];

const go = (page: Page, url: string, path: string) => page.goto(new URL(path, url).href.replace(/#.*$/, ""));

/** The bare page, without the animated backdrop, so the base colour is what lies behind the panels. */
async function bare(page: Page) {
  await page.locator("[data-backdrop-card='none']").click();
}

interface Low {
  text: string;
  ratio: number;
  colour: string;
  background: string;
}

/**
 * Every visible run of text whose colour, after the opacity of its ancestors, falls under AA on
 * the background composed from its ancestors' colours over the base: 4.5:1, or 3:1 for large
 * text. Disabled controls are exempt, as WCAG has it; text over a picture or gradient is left out.
 */
function lowContrast(page: Page): Promise<Low[]> {
  return page.evaluate(() => {
    type RGBA = [number, number, number, number];
    const parse = (c: string): RGBA | null => {
      let m = c.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
      if (m) return [+m[1]!, +m[2]!, +m[3]!, m[4] === undefined ? 1 : +m[4]];
      m = c.match(/^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/);
      if (m) return [+m[1]! * 255, +m[2]! * 255, +m[3]! * 255, m[4] === undefined ? 1 : +m[4]];
      return null;
    };
    const over = (top: RGBA, below: RGBA): RGBA => {
      const a = top[3];
      return [top[0] * a + below[0] * (1 - a), top[1] * a + below[1] * (1 - a), top[2] * a + below[2] * (1 - a), 1];
    };
    const lum = ([r, g, b]: RGBA) => {
      const lin = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (a: RGBA, b: RGBA) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p) as [number, number];
      return (x + 0.05) / (y + 0.05);
    };
    const hex = (c: RGBA) => `#${c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
    const n = parseInt(getComputedStyle(document.documentElement).getPropertyValue("--base").trim().slice(1), 16);
    const root: RGBA = [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
    const ground = (el: Element): RGBA | null => {
      const layers: RGBA[] = [];
      for (let e: Element | null = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.backgroundImage !== "none" && !e.matches("html, body")) return null;
        const c = parse(s.backgroundColor);
        if (c && c[3] > 0) layers.push(c);
        if (c && c[3] >= 1) break;
      }
      let bg = root;
      for (const l of layers.reverse()) bg = over(l, bg);
      return bg;
    };
    const low: Low[] = [];
    const seen = new Set<Element>();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !n.textContent?.trim()) continue;
      seen.add(el);
      if (el.closest("[disabled], [aria-disabled='true'], [aria-hidden='true'], .sr-only, .xterm, canvas, svg")) continue;
      const box = el.getBoundingClientRect();
      if (box.width < 2 || box.height < 2 || box.bottom < 0 || box.top > innerHeight) continue;
      const s = getComputedStyle(el);
      if (s.visibility !== "visible") continue;
      let fg = parse(s.color);
      const bg = ground(el);
      if (!fg || !bg) continue;
      let alpha = fg[3];
      for (let e: Element | null = el; e; e = e.parentElement) alpha *= +getComputedStyle(e).opacity;
      fg = over([fg[0], fg[1], fg[2], alpha], bg);
      const size = parseFloat(s.fontSize);
      const large = size >= 24 || (size >= 18.66 && +s.fontWeight >= 700);
      const r = ratio(fg, bg);
      if (r < (large ? 3 : 4.5)) low.push({ text: n.textContent.trim().slice(0, 40), ratio: Math.round(r * 100) / 100, colour: hex(fg), background: hex(bg) });
    }
    return low;
  });
}

describe("keyboard and contrast", () => {
  const mv = useProgram();

  it("text on every page meets WCAG AA against its background, in the default and the light palette", async () => {
    const page = await mv.page({ width: 1400, height: 900 });
    const found: Record<string, Low[]> = {};
    for (const palette of ["vesk", "invert"]) {
      await go(page, mv.program.url, "/appearance");
      await bare(page);
      await page.locator(`[data-palette='${palette}']`).click();
      for (const path of PAGES) {
        await go(page, mv.program.url, path);
        await page.locator(".page").first().waitFor();
        await page.waitForLoadState("networkidle");
        const low = await lowContrast(page);
        if (low.length > 0) found[`${palette} ${path}`] = low;
      }
    }
    expect(found).toEqual({});
    await page.close();
  });

  it("a control reached by Tab shows a solid ring of at least 2 px", async () => {
    const page = await mv.page({ width: 1400, height: 900 });
    for (const path of ["/settings", "/projects", "/chat"]) {
      await go(page, mv.program.url, path);
      await page.locator(".page").first().waitFor();
      const rings: string[] = [];
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press("Tab");
        const ring = await page.evaluate(() => {
          const el = document.activeElement as HTMLElement | null;
          if (!el || el === document.body) return null;
          const s = getComputedStyle(el);
          return { tag: el.tagName, style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
        });
        if (ring && (ring.style === "none" || ring.width < 2)) rings.push(`${path} ${ring.tag} ${ring.style} ${ring.width}px`);
      }
      expect(rings).toEqual([]);
    }
    await page.close();
  });

  it("the MCP dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back", async () => {
    const page = await mv.page({ width: 1400, height: 900 });
    await go(page, mv.program.url, "/mcp");
    const add = page.getByRole("button", { name: "+ Add server" });
    await add.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Add MCP server" });
    await dialog.waitFor();
    const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
    expect(await inside()).toBe(true);
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      await page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await add.evaluate((b) => b === document.activeElement)).toBe(true);
    await page.close();
  });
});
