// Every sidebar page at the window's smallest size (1100×720) and a common one (1400×900): no
// control or text is hidden under another element, nothing scrolls sideways, every heading is one
// whole line, and every button has a name a screen reader can say.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { bridgeCall } from "./harness";
import { useStandin } from "./standin";
import { agentRuntime, calls, said } from "./standin_models";
import { faultsOf, inspect, unnamed, type Findings } from "./inspect";
import { NAV, windowTitle } from "../src/shell/nav";
import { KINDS } from "../src/pages/flows/flowModel";

const SMALLEST = { width: 1100, height: 720 };
const COMMON = { width: 1400, height: 900 };
const SIZES = [SMALLEST, COMMON];
const MODEL = "qwen3:8b";

describe("every page at 1100×720 and 1400×900", () => {
  const mv = useProgram();

  it.each(SIZES)("at $width×$height: controls and text clear, headings whole, no sideways scroll, a name on every button and the page's title", async (size) => {
    const page = await mv.page(size);
    expect(NAV.length).toBe(21);
    const found: Record<string, Findings & { title: string }> = {};
    for (const entry of NAV) {
      await page.locator(`nav[aria-label='Pages'] a[href='${entry.path}']`).first().click();
      await page.waitForURL((u) => u.pathname === entry.path);
      // Pages load their lists on entry; let them draw what they show.
      await page.waitForTimeout(1200);
      found[entry.path] = { ...(await inspect(page)), title: await page.title() };
      found[entry.path]!.nameless.push(...(await unnamed(page)));
    }
    const faults = Object.fromEntries(
      Object.entries(found)
        .map(([path, f]) => {
          const wrong = faultsOf(f);
          if (f.title !== windowTitle(path)) wrong.title = f.title;
          return [path, wrong] as const;
        })
        .filter(([, wrong]) => Object.keys(wrong).length > 0),
    );
    expect(faults).toEqual({});
    // The pages whose title names them, in the page's own words.
    expect(["/library", "/chat", "/arena", "/evals", "/models", "/projects", "/skills", "/mcp", "/images", "/lab", "/ideas"].map((p) => found[p]!.title)).toEqual([
      "Library · Morrowvane",
      "Chat · Morrowvane",
      "Arena · Morrowvane",
      "Evals · Morrowvane",
      "Models · Morrowvane",
      "Projects · Morrowvane",
      "Skills · Morrowvane",
      "MCP Tools · Morrowvane",
      "Image Studio · Morrowvane",
      "Model Lab · Morrowvane",
      "Idea Wren · Morrowvane",
    ]);
    await page.close();
  });

  it.each(SIZES)("the Feedback sheet at $width×$height: the message box stands below BUG / IDEA / LOVE, nothing over anything", async (size) => {
    const page = await mv.page(size);
    await page.getByRole("button", { name: "✉ FEEDBACK" }).click();
    const sheet = page.getByRole("dialog", { name: "Feedback" });
    await sheet.waitFor();
    // The diagnostics arrive after the sheet opens and make it taller, which moves everything in
    // the centred sheet: measure once they are in, and all three boxes in one frame.
    await expect.poll(() => sheet.getByLabel("Exactly what the report contains").textContent()).not.toContain("collecting…");
    const { kinds, box, label } = await sheet.evaluate((el) => {
      const rect = (selector: string) => el.querySelector(selector)!.getBoundingClientRect().toJSON() as DOMRect;
      return { kinds: rect("[role='radiogroup'][aria-label='Kind']"), box: rect(".sheet-field textarea"), label: rect(".sheet-field") };
    });
    expect(label.y).toBeGreaterThanOrEqual(kinds.y + kinds.height);
    expect(box.y).toBeGreaterThan(kinds.y + kinds.height);
    expect(faultsOf(await inspect(page, ".sheet"))).toEqual({});
    await page.close();
  });

  it.each(SIZES)("flows at $width×$height: HISTORY and RUN FLOW take clicks; every palette node lands whole in view, apart; one START", async (size) => {
    const page = await mv.page(size);
    await page.locator("nav[aria-label='Pages'] a[href='/flows']").first().click();
    const runButton = page.getByRole("button", { name: "[ ▶ RUN FLOW ]" });
    await expect.poll(() => runButton.isEnabled(), { timeout: 30_000 }).toBe(true);
    await page.getByRole("button", { name: "CLEAR", exact: true }).click();
    await expect.poll(() => page.locator(".flow-card").count()).toBe(1);

    // Each new card shows whole inside the canvas at the zoom the view has, nothing drawn over it:
    // here the zoom that fits the one START card, the closest there is.
    await expect.poll(() => page.locator(".flows-zoom").textContent()).toContain("120%");
    const zoom = await page.locator(".flows-zoom").textContent();
    const kinds = [...KINDS.filter((k) => k.kind !== "start"), ...KINDS.filter((k) => k.kind === "prompt")];
    for (const [i, k] of kinds.entries()) {
      await page.getByTitle(`Add a ${k.label} node`).click();
      await expect.poll(() => page.locator(".flow-card").count()).toBe(i + 2);
      await page.waitForTimeout(50);
      const where = await page.evaluate(() => {
        const canvas = document.querySelector(".flows-canvas")!.getBoundingClientRect();
        const card = document.querySelector(".flow-card.selected")!;
        const r = card.getBoundingClientRect();
        const inside = r.left >= canvas.left && r.top >= canvas.top && r.right <= canvas.right && r.bottom <= canvas.bottom;
        const over: string[] = [];
        for (const [fx, fy] of [[0.05, 0.05], [0.95, 0.05], [0.5, 0.5], [0.05, 0.95], [0.95, 0.95]] as const) {
          const top = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
          if (top && !card.contains(top)) over.push(`${top.tagName.toLowerCase()}.${String(top.className)}`);
        }
        return { inside, over };
      });
      expect(where, `${k.label} (${size.width}×${size.height})`).toEqual({ inside: true, over: [] });
    }
    expect(await page.locator(".flows-zoom").textContent()).toBe(zoom);

    const boxes = await page.locator(".flow-card").evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().toJSON() as DOMRect));
    for (const a of boxes)
      for (const b of boxes) if (a !== b) expect(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height).toBe(false);

    await page.getByTitle("Add a START node").click();
    await expect.poll(() => page.locator(".flow-card").count()).toBe(kinds.length + 1);
    await expect.poll(() => page.getByRole("alert").allTextContents()).toContain("The flow has its START node already: its text kicks the flow off.");
    // The notice is drawn beside the canvas, over no card.
    const found = await inspect(page);
    expect({ hidden: found.hidden, covered: found.covered }).toEqual({ hidden: [], covered: [] });

    await page.getByRole("button", { name: "HISTORY", exact: true }).click({ timeout: 5_000 });
    await page.getByText("┤ RUN HISTORY ├").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog", { name: "Run history" }).count()).toBe(0);
    await runButton.click({ trial: true, timeout: 5_000 });
    await page.close();
  });
});

describe("after Launch at 1100×720", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime(MODEL, [calls(MODEL, "write_file", { path: "notes.txt", content: "hello\n" }), said(MODEL, "DONE: wrote the notes")]));

  it("the new run and then its approval card come into view", async () => {
    const project = join(mv.folders.root, "notes");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "README.md"), "notes\n");
    const page = await mv.page(SMALLEST);
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await page.goto(new URL("/agents", mv.program.url).href);
    const form = page.locator(".ag-launch");
    await form.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
    await expect.poll(() => form.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await form.getByLabel("Objective", { exact: true }).fill("Write the notes");
    // The button is at the bottom of the form: the page scrolls down to it.
    await form.getByRole("button", { name: "▶ Launch" }).click();

    const inView = (selector: string) =>
      page.evaluate((selector) => {
        const el = document.querySelector(selector);
        if (!el) return "missing";
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.top < innerHeight - 40 && r.left >= 0 && r.right <= innerWidth ? "in view" : `at ${Math.round(r.top)}..${Math.round(r.bottom)}`;
      }, selector);
    await expect.poll(() => inView("section.ag-run")).toBe("in view");
    await page.getByRole("group", { name: "Approval" }).getByText("APPROVAL NEEDED").waitFor({ timeout: 60_000 });
    await expect.poll(async () => {
      const r = (await page.getByRole("group", { name: "Approval" }).boundingBox())!;
      return r.y >= 0 && r.y + Math.min(r.height, 120) <= SMALLEST.height ? "in view" : `at ${Math.round(r.y)}`;
    }).toBe("in view");
    await page.close();
  });
});
