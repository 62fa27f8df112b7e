import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach } from "vitest";
import { bridgeCall, freshFolders, launchBrowser, openPage, removeFolders, startProgram, type Folders, type LaunchOptions, type Running, type StartOptions, type Viewport } from "./harness";

// `npm test` runs these when the program exists; while its command table is not wired in yet
// (it answers "Command get_setting not found"), they are skipped with a message.
// `npm run test:e2e` sets MV_E2E_REQUIRED=1, and CI=true counts the same: then nothing skips.
const required = process.env.MV_E2E_REQUIRED === "1" || process.env.CI === "true";

/** One program and one browser for a test file, each with folders of their own. */
export function useProgram(launch: LaunchOptions = {}, start: StartOptions = {}) {
  const ctx = {} as {
    folders: Folders;
    program: Running;
    browser: Browser;
    closeBrowser: () => Promise<void>;
    notReady: string;
  };
  beforeAll(async () => {
    ctx.folders = freshFolders();
    ctx.program = await startProgram(ctx.folders, start);
    const b = await launchBrowser(ctx.folders.root, launch);
    ctx.browser = b.browser;
    ctx.closeBrowser = b.close;
    ctx.notReady = "";
    if (!required) {
      const page = await openPage(ctx.browser, ctx.program.url);
      try {
        await bridgeCall(page, "get_setting", { key: "sidebar" });
      } catch (e) {
        const text = e instanceof Error ? e.message : String(e);
        if (text.includes("Command get_setting not found")) {
          ctx.notReady = "Command get_setting not found";
          console.log(`end-to-end tests skipped: the program does not answer the core commands yet ("${ctx.notReady}")`);
        }
      }
      await page.context().close();
    }
  });
  beforeEach(({ skip }) => {
    if (ctx.notReady) skip();
  });
  afterAll(async () => {
    await ctx.closeBrowser?.();
    await ctx.program?.stop();
    if (ctx.folders) removeFolders(ctx.folders);
  });
  return {
    get folders() {
      return ctx.folders;
    },
    get program() {
      return ctx.program;
    },
    page: (viewport?: Viewport): Promise<Page> => openPage(ctx.browser, ctx.program.url, viewport),
    async restart(): Promise<void> {
      await ctx.program.stop();
      ctx.program = await startProgram(ctx.folders, start);
    },
  };
}
