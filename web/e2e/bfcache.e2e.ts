import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCall, freshFolders, postedCall, launchBrowser, removeFolders, startProgram, type Folders, type Running } from "./harness";

type Flagged = Window & { __mvShownFromCache?: number };

// A user's Chromium keeps pages it left in its back/forward cache, and allows six connections
// per host. Pages that kept their event stream open there used up all six after a few loads,
// and browser mode stopped loading.
describe("browser mode with the back/forward cache on", () => {
  let folders: Folders;
  let program: Running;
  let browser: Browser;
  let close: () => Promise<void>;
  beforeAll(async () => {
    folders = freshFolders();
    program = await startProgram(folders);
    const b = await launchBrowser(folders.root, { backForwardCache: true });
    browser = b.browser;
    close = b.close;
  });
  afterAll(async () => {
    await close?.();
    await program?.stop();
    if (folders) removeFolders(folders);
  });

  it("keeps loading through twenty page loads, and a page shown again from the cache still works", async () => {
    const context = await browser.newContext();
    // Counts the times a page is shown again from the cache (the page's heap survives there).
    await context.addInitScript(() => {
      addEventListener("pageshow", (e) => {
        if (e.persisted) (window as Flagged).__mvShownFromCache = ((window as Flagged).__mvShownFromCache ?? 0) + 1;
      });
    });
    const page = await context.newPage();
    await page.goto(program.url);
    const origin = new URL(page.url()).origin;
    const routes = ["/", "/settings", "/projects", "/activity"];
    for (let i = 0; i < 20; i++) {
      // A full load of a new document each time; the one left goes into the cache.
      await page.goto(`${origin}${routes[i % routes.length]}?load=${i}`, { timeout: 15_000 });
      await page.locator("nav[aria-label='Pages']").waitFor({ timeout: 15_000 });
      expect(await bridgeCall(page, "get_setting", { key: "e2e_missing" })).toBeNull();
    }
    await page.goBack({ timeout: 15_000, waitUntil: "commit" });
    expect(new URL(page.url()).search).toBe("?load=18");
    expect(await page.evaluate(() => (window as Flagged).__mvShownFromCache ?? 0)).toBe(1);
    // The page shown again posts calls through its bridge and gets the replies on it.
    const reply = await postedCall(page, 900002, "get_setting", { key: "e2e_missing" });
    expect(reply).toEqual({ kind: "reply", id: 900002, ok: true, value: null });
    await context.close();
  });
});
