import type { Page } from "playwright-core";
import { expect } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";

/**
 * Points the program at the model stand-in, adds the project and runs one agent on it from the
 * agents page until the run is done (the first run of the program's database).
 */
export async function runAgentOnce(page: Page, o: { base: string; db: string; endpoint: string; project: string; model: string; objective: string }): Promise<void> {
  await bridgeCall(page, "set_setting", { key: "endpoint", value: o.endpoint });
  await bridgeCall(page, "add_project", { path: o.project });
  await page.goto(new URL("/agents", o.base).href);
  await page.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
  await expect.poll(() => page.getByLabel("Project", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(o.project);
  await expect.poll(() => page.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(o.model);
  await page.getByLabel("Objective", { exact: true }).fill(o.objective);
  await page.getByRole("button", { name: "▶ Launch" }).click();
  await eventually(() => sqlite(o.db, "SELECT state FROM agent_runs"), (s) => s === "done", "the run is done", 30_000);
}
