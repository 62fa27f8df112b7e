// Opening the terminal panel of a project from the agents page, for the terminal's browser
// tests and its page benchmark.

import { realpathSync } from "node:fs";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { bridgeCall } from "./harness";

/** The panel that is shown. */
export const panel = ".term-panel:not([hidden])";

/** Adds the folder as a project, opens its terminal on the agents page and waits for its shell. */
export async function openProjectTerminal(page: Page, programUrl: string, folder: string): Promise<void> {
  await bridgeCall(page, "add_project", { path: folder });
  await page.goto(new URL(programUrl).origin + "/agents");
  const select = page.getByRole("combobox", { name: "Project" });
  await expect.poll(() => select.locator(`option[value="${folder}"]`).count()).toBe(1);
  await select.selectOption(folder);
  await page.getByRole("button", { name: "TERMINAL", exact: true }).click();
  await expect.poll(() => page.locator(`${panel} .term-cwd`).textContent()).toBe(realpathSync(folder));
}
