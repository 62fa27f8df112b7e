import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls, said } from "./standin_models";

const MODEL = "qwen3:8b";
const script = agentRuntime(MODEL, [calls(MODEL, "write_file", { path: "t.txt", content: "theater\n" }), said(MODEL, "DONE: wrote it")]);

describe("agent theater", () => {
  const mv = useProgram();
  const standin = useStandin(script);

  it("shows six of seven active runs, waiting ones first; APPROVE answers the run; the workshop lists them", async () => {
    const project = join(mv.folders.root, "stage");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "t.txt"), "before\n");
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });

    // One real run waiting for an approval, started from the agents page.
    await page.goto(new URL("/agents", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await page.getByLabel("Objective", { exact: true }).fill("Write the theater file");
    await page.getByRole("button", { name: "▶ Launch" }).click();
    await page.getByRole("group", { name: "Approval" }).waitFor({ timeout: 30_000 });
    const waiting = sqlite(mv.folders.db, "SELECT id FROM agent_runs LIMIT 1");

    // Six stored runs that another window is running, all newer than the waiting one.
    const copies = [1, 2, 3, 4, 5, 6].map((n) => `busy-${n}`);
    sqlite(
      mv.folders.db,
      copies
        .map(
          (id, i) => `INSERT INTO agent_runs (id, config, summary, state, resumed_from, created_at, updated_at, last_seq)
            SELECT '${id}', config, json_set(summary, '$.id', '${id}', '$.objective', 'Busy run ${i + 1}', '$.state', 'running', '$.started_at', '2099-01-0${i + 1}T00:00:00Z'),
              'running', NULL, created_at, updated_at, -1 FROM agent_runs WHERE id = '${waiting}';`,
        )
        .join(""),
    );

    await page.goto(new URL("/", mv.program.url).href.replace(/#.*$/, ""));
    const cards = page.locator(".th-card");
    await expect.poll(() => cards.count(), { timeout: 20_000 }).toBe(6);
    expect(await page.locator(".home-theater .th-head .hint").textContent()).toBe("7 active · 6 shown");
    const first = cards.first();
    expect(await first.locator(".chip").textContent()).toBe("WAITING FOR YOU");
    // The approval's text comes with the queue, which may answer after the card first shows.
    await expect.poll(() => first.textContent()).toContain("Wants to use write_file");
    expect(await cards.nth(1).locator(".th-title").textContent()).toBe("Busy run 6");
    expect(await first.getByRole("link", { name: "Open run: Write the theater file" }).getAttribute("href")).toBe(`/agents?id=${waiting}`);

    await first.getByRole("button", { name: "APPROVE" }).click();
    await eventually(() => sqlite(mv.folders.db, `SELECT state FROM agent_runs WHERE id = '${waiting}'`), (s) => s === "done", "the approved run finishes");
    // Finished, it gives its place to the running ones.
    await expect.poll(() => cards.locator(".th-title").allTextContents(), { timeout: 20_000 }).not.toContain("Write the theater file");

    // The workshop: characters where the browser gives WebGL, else the failure text; the links either way.
    await page.getByRole("tab", { name: "WORKSHOP" }).click();
    const links = page.getByRole("list", { name: "Runs in the workshop" }).getByRole("link");
    await expect.poll(() => links.count()).toBe(6);
    expect(await links.first().textContent()).toMatch(/^Busy run 6: RUNNING\. /);
    const shown = await eventually(
      async () => ((await page.locator(".th-workshop").count()) ? await page.locator(".th-workshop").getAttribute("data-figures") : await page.locator(".home-theater").textContent()),
      (v) => v === "6" || (v ?? "").includes("The 3D view needs WebGL ("),
      "the workshop shows its characters or says why not",
    );
    console.log(`workshop: ${shown === "6" ? "six characters drawn with WebGL" : "no WebGL here"}`);
    expect(await page.evaluate(() => localStorage.getItem("theater.tab"))).toBe("workshop");
    await page.reload();
    await expect.poll(() => page.getByRole("tab", { name: "WORKSHOP" }).getAttribute("aria-selected")).toBe("true");
    await page.getByRole("tab", { name: "WORKSHOP" }).press("ArrowLeft");
    await expect.poll(() => page.getByRole("tab", { name: "BOARD" }).getAttribute("aria-selected")).toBe("true");
    sqlite(mv.folders.db, `UPDATE agent_runs SET state = 'done' WHERE id LIKE 'busy-%'`);
    await page.close();
  });
});
