import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { runAgentOnce } from "./agent_run";
import { eventually, openedUrls } from "./harness";
import { useProgram } from "./fixture";
import { inspect } from "./inspect";
import { useStandin } from "./standin";
import { agentRuntime, said as saidBy } from "./standin_models";

const MODEL = "qwen3:8b";

// The run's preview pane in browser mode: the result card's screenshot (taken after the run) that
// opens the pane, the page framed from the preview's server at each device width, the drag handle,
// ↗ BROWSER, a screenshot, the dev server's dialog (its .npmrc line masked), its console and STOP,
// and no policy violation on the way.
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
    await runAgentOnce(page, { base: mv.program.url, db: mv.folders.db, endpoint: standin.baseUrl, project, model: MODEL, objective: "Look at the shop" });

    // The card shows the screenshot taken after the run; a click on it opens the pane.
    const card = page.getByLabel("Result", { exact: true });
    const cardShot = card.getByAltText("Latest screenshot of the page");
    await cardShot.waitFor({ timeout: 30_000 });
    expect(await cardShot.getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    await card.getByRole("button", { name: "Open the preview" }).click();
    const pane = page.getByLabel("Preview", { exact: true });
    await pane.waitFor();
    const frame = pane.locator("iframe");
    await expect.poll(() => frame.getAttribute("src"), { timeout: 20_000 }).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/index\.html$/);
    await expect.poll(() => page.frameLocator(".ag-preview-frame").locator("h1").textContent(), { timeout: 20_000 }).toBe("Fixture shop");
    const pageUrl = (await frame.getAttribute("src")) as string;

    // At 1400×900 the pane's title is one line and its buttons wrap whole under it.
    await page.setViewportSize({ width: 1400, height: 900 });
    await expect.poll(async () => (await inspect(page)).headings).toEqual([]);
    expect(await pane.getByRole("heading", { name: "PREVIEW" }).count()).toBe(1);
    await page.setViewportSize({ width: 1360, height: 860 });

    // The frame's widths, laid out by the browser.
    const frameWidth = () => frame.evaluate((el) => Math.round(el.getBoundingClientRect().width));
    for (const [label, width] of [
      ["TABLET", 768],
      ["PHONE", 390],
    ] as const) {
      await pane.getByRole("radio", { name: label }).click();
      await expect.poll(frameWidth).toBe(width);
    }
    await pane.getByRole("radio", { name: "DESKTOP" }).click();
    await expect.poll(frameWidth).toBe(await pane.locator(".ag-preview-stage").evaluate((el) => Math.round(el.clientWidth)));

    // The handle on the pane's left edge: dragged 150 px to the left, the pane is 150 px wider,
    // and the width is kept once the drag ends.
    const paneWidth = () => pane.evaluate((el) => Math.round(el.getBoundingClientRect().width));
    const before = await paneWidth();
    const grip = await pane.getByRole("separator", { name: "Resize the preview" }).boundingBox();
    if (!grip) throw new Error("the drag handle is not shown");
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(grip.x - 75, grip.y + grip.height / 2, { steps: 5 });
    await page.mouse.move(grip.x - 150 + grip.width / 2, grip.y + grip.height / 2, { steps: 5 });
    await page.mouse.up();
    expect(await paneWidth()).toBe(before + 150);
    const kept = Number(await page.evaluate(() => localStorage.getItem("mv.preview.width")));
    expect(kept).toBeGreaterThanOrEqual(280);
    expect(await pane.evaluate((el) => el.style.width)).toBe(`${kept}px`);

    // ↗ BROWSER hands the framed address to the user's browser (xdg-open here records it).
    await pane.getByRole("button", { name: "↗ BROWSER" }).click();
    await eventually(() => openedUrls(mv.folders), (u) => u.length > 0, "the address reaches xdg-open", 10_000);
    expect(openedUrls(mv.folders)).toEqual([pageUrl]);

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
