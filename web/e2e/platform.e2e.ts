import { describe, expect, it } from "vitest";
import { sqlite } from "./harness";
import { useProgram } from "./fixture";

/** A run left "running" in the database, as a quit by kill -9 leaves it. */
function leaveRunning(db: string, id: string, objective: string, project: string) {
  const now = new Date().toISOString();
  const config = { project_path: project, model: "qwen3:8b", objective, access: "auto", harness: "wren" };
  const summary = {
    id,
    objective,
    model: "qwen3:8b",
    project_path: project,
    access: "auto",
    state: "running",
    steps: 1,
    tool_calls: 0,
    started_at: now,
    harness: "wren",
    stage: "planned",
  };
  const q = (v: unknown) => `'${JSON.stringify(v).replace(/'/g, "''")}'`;
  sqlite(
    db,
    `INSERT INTO agent_runs (id, config, summary, state, created_at, updated_at, last_seq) VALUES ('${id}', ${q(config)}, ${q(summary)}, 'running', '${now}', '${now}', 0);` +
      `INSERT INTO agent_events (run_id, seq, at, event) VALUES ('${id}', 0, '${now}', ${q({ type: "status", state: "running" })});`,
  );
}

describe("the first start in browser mode", () => {
  const mv = useProgram({}, { firstRun: true });

  it("opens the setup sheet with the install command, and SKIP FOR NOW marks setup done", async () => {
    const page = await mv.page();
    await page.goto(new URL("/chat", mv.program.url).href);
    const sheet = page.getByRole("dialog", { name: "First-time setup" });
    await sheet.waitFor({ timeout: 20_000 });
    expect(await sheet.textContent()).toContain("curl -fsSL https://ollama.com/install.sh | sh");
    expect(await sheet.textContent()).toContain("Morrowvane never runs this for you");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await expect.poll(() => sqlite(mv.folders.db, "SELECT value FROM settings WHERE key = 'setup_done'")).toBe("true");
    await page.reload();
    await page.waitForTimeout(2000);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.context().close();
  });
});

describe("platform overlays in browser mode", () => {
  const mv = useProgram();

  it("after a kill -9 with runs working, the agents page offers them in the cut-off banner", async () => {
    leaveRunning(mv.folders.db, "cut-run-1", "Rename the helpers", "/nowhere/one");
    leaveRunning(mv.folders.db, "cut-run-2", "Write the changelog", "/nowhere/two");
    mv.program.child.kill("SIGKILL");
    await mv.restart();
    const page = await mv.page();
    await page.goto(new URL("/agents", mv.program.url).href);
    const banner = page.getByRole("status", { name: "Cut-off runs" });
    await banner.waitFor({ timeout: 20_000 });
    await expect.poll(() => banner.textContent()).toContain("2 runs were cut off.");
    expect(await banner.textContent()).toContain("Morrowvane closed while they were working.");
    expect(await banner.textContent()).toContain("Rename the helpers");
    // Their folders are gone, so the resume fails for both and says so.
    await page.getByRole("button", { name: "↻ RESUME ALL" }).click();
    await expect.poll(() => page.locator(".ag-page").textContent(), { timeout: 20_000 }).toMatch(/0 runs resumed\. 2 could not be resumed: cut-run-: .+; cut-run-: /);
    await page.getByRole("button", { name: "DISMISS" }).click();
    await expect.poll(() => page.getByRole("status", { name: "Cut-off runs" }).count()).toBe(0);
    expect(sqlite(mv.folders.db, "SELECT value FROM settings WHERE key = 'background_banner_dismissed_at'")).toMatch(/^"\d{4}-/);
    await page.context().close();
  });

  it("shows the quick-ask page alone, without a model yet", async () => {
    const page = await mv.page();
    await page.goto(new URL("/quick", mv.program.url).href);
    await page.getByRole("textbox", { name: "Question" }).waitFor();
    expect(await page.getByText("QUICK ASK").count()).toBe(1);
    expect(await page.locator(".nav-list").count()).toBe(0);
    await page.getByRole("textbox", { name: "Question" }).fill("two plus two?");
    expect(await page.getByRole("button", { name: "ASK" }).isDisabled()).toBe(true);
    expect(await page.locator(".quick-answer").textContent()).toBe("No model yet. Open Morrowvane to set one up.");
    await page.context().close();
  });
});
