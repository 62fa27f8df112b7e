import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { freshFolders, launchBrowser, openPage, removeFolders, startProgram, type Folders, type Running } from "./harness";

/** One program and one browser for a test file, each with folders of their own. */
export function useProgram() {
  const ctx = {} as { folders: Folders; program: Running; browser: Browser; closeBrowser: () => Promise<void> };
  beforeAll(async () => {
    ctx.folders = freshFolders();
    ctx.program = await startProgram(ctx.folders);
    const b = await launchBrowser(ctx.folders.root);
    ctx.browser = b.browser;
    ctx.closeBrowser = b.close;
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
    page: (): Promise<Page> => openPage(ctx.browser, ctx.program.url),
    async restart(): Promise<void> {
      await ctx.program.stop();
      ctx.program = await startProgram(ctx.folders);
    },
  };
}
