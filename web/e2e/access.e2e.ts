// The keyboard on the pages: the focus ring a keyboard user sees, and a dialog that holds and
// returns the focus.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";

const go = (page: Page, url: string, path: string) => page.goto(new URL(path, url).href.replace(/#.*$/, ""));

describe("keyboard", () => {
  const mv = useProgram();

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
