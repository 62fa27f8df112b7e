// The pages at a small window (1100×720): nothing long pushes the page sideways, controls stay
// in view, and the shell's own files load with the page's credentials.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { bridgeCall } from "./harness";
import { pull, show, startStandin, tag, tags, version, type Standin } from "./standin_models";

const SMALL = { width: 1100, height: 720 };
const LONG = `unbroken-${"n".repeat(220)}`;

let standin: Standin;
beforeAll(async () => {
  const progress = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((i) => ({ status: "pulling 8eeb52dfb3bb", total: 2e9, completed: i * 1e8 }));
  standin = await startStandin("", [
    version("0.5.1"),
    tags([tag("small:1b", 1_000_000)]),
    show({ capabilities: ["completion"], model_info: {}, license: null }),
    pull(progress, 2),
  ]);
});
afterAll(async () => {
  await standin?.stop();
});

/** How far the page itself scrolls sideways, and every panel that overflows its own box. */
function overflow(page: Page) {
  return page.evaluate(() => {
    const root = document.scrollingElement as HTMLElement;
    const pane = document.querySelector(".page") as HTMLElement | null;
    const panels = [...document.querySelectorAll<HTMLElement>(".panel")]
      .filter((p) => p.scrollWidth > p.clientWidth + 1)
      .map((p) => p.className);
    return { page: root.scrollWidth - root.clientWidth, pane: pane ? pane.scrollWidth - pane.clientWidth : 0, panels };
  });
}

const go = (page: Page, url: string, path: string) => page.goto(new URL(path, url).href.replace(/#.*$/, ""));

describe("layout at 1100×720", () => {
  const mv = useProgram();

  it("the runtime card is in view and the manifest loads with or without credentials", async () => {
    const page = await mv.page(SMALL);
    await page.locator(".runtime-card").waitFor();
    const card = await page.locator(".runtime-card").boundingBox();
    expect(card).not.toBeNull();
    expect(card!.y + card!.height).toBeLessThanOrEqual(SMALL.height);
    // The manifest is one of the stored files, which need no key.
    const manifest = await page.evaluate(async () => {
      const link = document.querySelector("link[rel=manifest]") as HTMLLinkElement;
      const withCredentials = await fetch(link.href, { mode: "cors", credentials: "include" });
      const without = await fetch(link.href, { mode: "cors", credentials: "omit" });
      return { crossOrigin: link.crossOrigin, withCredentials: withCredentials.status, without: without.status };
    });
    expect(manifest).toEqual({ crossOrigin: "use-credentials", withCredentials: 200, without: 200 });
    expect(await overflow(page)).toEqual({ page: 0, pane: 0, panels: [] });
    await page.close();
  });

  it("models: a long pull name keeps Cancel on screen, a cancel shows no error, details sit beside the table", async () => {
    const page = await mv.page(SMALL);
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.url });
    await go(page, mv.program.url, "/models");
    await page.getByRole("button", { name: "Details for small:1b" }).waitFor({ timeout: 30_000 });

    await page.getByLabel("Model name to download").fill(LONG);
    await page.getByRole("button", { name: "Pull", exact: true }).click();
    const cancel = page.getByRole("button", { name: "Cancel", exact: true });
    await expect.poll(() => page.locator(".pull-line").textContent(), { timeout: 30_000 }).toContain("pulling");
    const box = await cancel.boundingBox();
    expect(box).not.toBeNull();
    expect(box!.x + box!.width).toBeLessThanOrEqual(SMALL.width);
    expect(await overflow(page)).toEqual({ page: 0, pane: 0, panels: [] });
    await cancel.click();
    await expect.poll(() => page.locator(".pull-progress").count(), { timeout: 30_000 }).toBe(0);
    expect(await page.locator(".models [role=alert]").count()).toBe(0);

    await page.getByRole("button", { name: "Details for small:1b" }).click();
    const drawer = page.getByRole("complementary", { name: "Model details" });
    await drawer.waitFor();
    const table = await page.locator(".models-table").boundingBox();
    const side = await drawer.boundingBox();
    expect(side!.x).toBeGreaterThanOrEqual(table!.x + table!.width);
    expect(side!.y).toBeLessThan(table!.y + table!.height);
    await page.close();
  });

  it("settings: panels in order, the save bar below every control, the autopilot bar's note clear of its button", async () => {
    const page = await mv.page(SMALL);
    await go(page, mv.program.url, "/settings");
    await page.getByLabel("ENDPOINT").waitFor();
    const titles = await page.locator(".settings-panels > .panel > .frame-title").allTextContents();
    const order = ["OLLAMA", "PROVIDERS", "MODEL PRICES", "AUTOPILOT", "MODEL DEFAULTS", "AGENT DEFAULTS", "KEEPS WORKING IN THE BACKGROUND", "UPDATES + SUPPORT"];
    expect(titles.map((t) => t.replace(/[┤├]/g, "").trim()).filter((t) => order.includes(t))).toEqual(order);

    // Dirty, then scrolled to every depth: the bar never lies over the scrolling panels.
    await page.getByLabel("ENDPOINT").fill("http://127.0.0.1:1/");
    for (const at of [0, 0.33, 0.66, 1]) {
      const gap = await page.evaluate((f) => {
        const list = document.querySelector(".settings-panels") as HTMLElement;
        list.scrollTop = (list.scrollHeight - list.clientHeight) * f;
        const bar = (document.querySelector(".save-bar") as HTMLElement).getBoundingClientRect();
        return bar.top - list.getBoundingClientRect().bottom;
      }, at);
      expect(gap).toBeGreaterThanOrEqual(0);
    }
    expect(await page.getByRole("button", { name: "SAVE SETTINGS" }).isEnabled()).toBe(true);

    // A mode that is not the active one: its note and RESET TO DEFAULTS do not overlap.
    const tabs = page.getByRole("tablist", { name: "Autopilot modes" }).getByRole("tab");
    for (const tab of await tabs.all()) {
      if ((await tab.getAttribute("aria-selected")) !== "true" && !(await tab.textContent())?.includes("MANUAL")) {
        await tab.click();
        break;
      }
    }
    const note = await page.locator(".ap-bar .dim").boundingBox();
    const reset = await page.getByRole("button", { name: "RESET TO DEFAULTS" }).boundingBox();
    expect(note && reset).toBeTruthy();
    const apart = note!.x + note!.width <= reset!.x || reset!.x + reset!.width <= note!.x || note!.y + note!.height <= reset!.y || reset!.y + reset!.height <= note!.y;
    expect(apart).toBe(true);
    expect(await overflow(page)).toEqual({ page: 0, pane: 0, panels: [] });
    await page.close();
  });
});
