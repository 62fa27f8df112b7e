import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, said as saidBy } from "./standin_models";

const MODEL = "qwen3:8b";

// The run's preview pane in browser mode: the page framed from the preview's server, a
// screenshot, the dev server's dialog (its .npmrc line masked), its console and STOP, and no
// policy violation on the way.
describe("the preview pane", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime(MODEL, [saidBy(MODEL, "DONE: the page is there")]));

  it("frames the run's page, shoots it and runs the dev server", async () => {
    const project = join(mv.folders.root, "site");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "index.html"), '<!doctype html><body style="background:#12ab34"><h1>Fixture shop</h1></body>');
    writeFileSync(join(project, "package.json"), JSON.stringify({ scripts: { dev: "python3 -u -m http.server 0 --bind 127.0.0.1" } }));
    writeFileSync(join(project, ".npmrc"), "registry=https://user:s3cret@example.com/npm/\n");

    const page = await mv.page();
    const violations: string[] = [];
    page.on("console", (m) => {
      if (/Content[- ]Security[- ]Policy|Refused to (load|execute|apply|connect|frame)/i.test(m.text())) violations.push(m.text());
    });
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await page.goto(new URL("/agents", mv.program.url).href);
    await page.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
    await expect.poll(() => page.getByLabel("Project", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(project);
    await expect.poll(() => page.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await page.getByLabel("Objective", { exact: true }).fill("Look at the shop");
    await page.getByRole("button", { name: "▶ Launch" }).click();
    await eventually(() => sqlite(mv.folders.db, "SELECT state FROM agent_runs"), (s) => s === "done", "the run is done", 30_000);

    const pane = page.getByLabel("Preview", { exact: true });
    if ((await pane.count()) === 0) await page.getByRole("button", { name: "PREVIEW", exact: true }).click();
    const frame = pane.locator("iframe");
    await expect.poll(() => frame.getAttribute("src"), { timeout: 20_000 }).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
    await expect.poll(() => page.frameLocator(".ag-preview-frame").locator("h1").textContent(), { timeout: 20_000 }).toBe("Fixture shop");

    await pane.getByRole("button", { name: "◉ SHOT" }).click();
    await expect.poll(() => pane.textContent(), { timeout: 60_000 }).toContain("Saved a screenshot");

    await pane.getByRole("button", { name: "▶ RUN DEV SERVER" }).click();
    const dialog = page.getByRole("alertdialog");
    await expect.poll(() => dialog.textContent()).toContain("Run npm run dev in site?");
    expect(await dialog.textContent()).toContain("registry=https://(hidden)@example.com/npm/");
    expect(await dialog.textContent()).not.toContain("s3cret");
    await dialog.getByRole("button", { name: "Run it" }).click();
    await expect.poll(() => pane.textContent(), { timeout: 20_000 }).toContain("CONSOLE · npm run dev");
    await expect.poll(() => frame.getAttribute("src"), { timeout: 30_000 }).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/);
    await pane.getByRole("button", { name: "■ STOP" }).click();
    await expect.poll(() => pane.textContent(), { timeout: 20_000 }).toContain("stopped");
    expect(violations).toEqual([]);
    await page.close();
  });
});
