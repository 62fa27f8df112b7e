import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls as callsBy, said as saidBy } from "./standin_models";

const MODEL = "qwen3:8b";
const said = (content: string) => saidBy(MODEL, content);
const calls = (name: string, args: Record<string, unknown>) => callsBy(MODEL, name, args);

const FIX = calls("edit_file", { path: "paginate.py", old_text: "end = start + per_page - 1", new_text: "end = start + per_page" });
const ANSWER = calls("write_file", { path: "ANSWER.txt", content: "6\n" });

async function runTwoTasks(page: Page) {
  await page.getByRole("button", { name: "none" }).click();
  await page.getByLabel("Fix an off-by-one bug").check();
  await page.getByLabel("Answer a question about code").check();
  await expect.poll(() => page.locator(".ms-trigger").textContent(), { timeout: 20_000 }).toContain(MODEL);
  await page.getByRole("button", { name: "▶ RUN SUITE" }).click();
}

describe("evals page", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime(MODEL, []));

  it("runs two core tasks live, compares two runs and deletes one", async () => {
    await standin.setScript(agentRuntime(MODEL, [FIX, said("DONE"), ANSWER, said("DONE"), FIX, said("DONE"), said("DONE")]));
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await page.goto(new URL("/evals", mv.program.url).href);
    await page.getByRole("heading", { name: /RUN SUITE/ }).waitFor();
    await expect.poll(() => page.getByText("Run the core suite, then compare two saved runs to see what a change did.").count()).toBe(1);

    // The first run: both tasks pass, filling in as they finish.
    await runTwoTasks(page);
    await expect.poll(() => page.locator("tr[data-task] .ev-mint").count(), { timeout: 90_000 }).toBe(2);
    await expect.poll(() => page.getByRole("button", { name: "▶ RUN SUITE" }).isEnabled(), { timeout: 30_000 }).toBe(true);
    expect(await page.getByText("2/2 passed · 100%").count()).toBeGreaterThan(0);

    // The second: the question goes unanswered.
    await runTwoTasks(page);
    await expect.poll(() => page.locator("tr[data-task]").count(), { timeout: 90_000 }).toBe(2);
    await expect.poll(() => page.getByText("1/2 passed · 50%").count(), { timeout: 90_000 }).toBeGreaterThan(0);
    await eventually(() => sqlite(mv.folders.db, "SELECT count(*) FROM eval_runs"), (n) => n === "2", "two runs are stored");

    const rows = page.locator("[data-run]");
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(2);
    await rows.nth(1).getByRole("button", { name: "A", exact: true }).click();
    await rows.nth(0).getByRole("button", { name: "B", exact: true }).click();
    await expect.poll(() => page.locator(".ev-delta").textContent(), { timeout: 20_000 }).toBe("−50 pts");
    expect(await page.locator('tr[data-change="regressed"] .ev-change').textContent()).toBe("▼");

    await page.getByRole("button", { name: "× CLEAR" }).click();
    await rows.nth(0).getByRole("button", { name: "Delete run" }).click();
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(1);
    expect(sqlite(mv.folders.db, "SELECT count(*) FROM eval_runs")).toBe("1");
    await page.close();
  });
});
