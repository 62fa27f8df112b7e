import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Dialog, Page } from "playwright-core";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls, said } from "./standin_models";

const node = (id: string, kind: string, x: number, y: number, config: Record<string, string> = {}) => ({ id, kind, x, y, config });
const wire = (from: string, to: string) => ({ id: `${from}-${to}`, from, from_port: "out", to });

async function cardBox(page: Page, id: string) {
  return page.locator(`[data-node="${id}"]`).evaluate((el) => ({ left: (el as HTMLElement).style.left, top: (el as HTMLElement).style.top }));
}

async function dragFromPort(page: Page, from: string, to: string) {
  const port = page.locator(`[data-node="${from}"] .port-out`).first();
  const p = (await port.boundingBox())!;
  const t = (await page.locator(`[data-node="${to}"] .flow-card-body`).boundingBox())!;
  await page.mouse.move(p.x + p.width / 2, p.y + p.height / 2);
  await page.mouse.down();
  await page.mouse.move(t.x + 40, t.y + 20, { steps: 5 });
  await page.mouse.up();
}

/** The text of the next dialog the page opens, answered with accept or dismiss; fails after 30 s
 * with what the page shows instead. */
function nextDialog(page: Page, accept: boolean): Promise<string> {
  return new Promise((resolve, reject) => {
    const answer = (d: Dialog) => {
      clearTimeout(timer);
      resolve(d.message());
      void (accept ? d.accept() : d.dismiss());
    };
    const timer = setTimeout(() => {
      page.off("dialog", answer);
      void page
        .locator(".flows-main")
        .textContent()
        .then((t) => reject(new Error(`no dialog in 30 s; the page shows: ${t}`)), reject);
    }, 30_000);
    page.once("dialog", answer);
  });
}

async function pickDraftModel(page: Page, model: string) {
  await page.getByRole("button", { name: /Drafting model/ }).click();
  await page.getByRole("option", { name: new RegExp(model) }).first().click();
  await expect.poll(() => page.getByRole("button", { name: /Drafting model/ }).textContent()).toContain(model);
}

async function marks(page: Page) {
  return page.locator("[data-node]").evaluateAll((els) =>
    Object.fromEntries(els.map((el) => [el.getAttribute("data-node"), el.querySelector(".flow-mark")?.textContent ?? ""])),
  );
}

const dangling = JSON.stringify({
  name: "Morning digest",
  nodes: [
    { id: "s", kind: "start" },
    { id: "o", kind: "output" },
  ],
  edges: [
    { from: "s", to: "o" },
    { from: "s", to: "ghost" },
  ],
});
const clean = JSON.stringify({ name: "Morning digest", nodes: [{ id: "s", kind: "start" }, { id: "o", kind: "output" }], edges: [{ from: "s", to: "o" }] });

describe("flows page", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime("qwen3", [said("qwen3", dangling), said("qwen3", clean)]));

  it("drags, wires, refuses a loop, runs with a gate and a shell and keeps the run", async () => {
    const page = await mv.page({ width: 1600, height: 900 });
    const flow = {
      name: "E2E flow",
      nodes: [
        node("s", "start", 0, 0, { text: "hello" }),
        node("g", "gate", 300, 0, { note: "Go on?" }),
        node("sh", "shell", 0, 200, { command: "echo from-sh", cwd: "" }),
        node("o", "output", 300, 200),
      ],
      edges: [wire("s", "g"), wire("g", "sh")],
    };
    await bridgeCall(page, "flow_autosave_set", { flow });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.locator("[data-node]").count()).toBe(4);
    expect(await page.title()).toBe("Flows · Morrowvane");

    // A card dragged by its header snaps to 10 px and keeps its place across a reload.
    await page.getByTitle("Actual size").click();
    expect(await page.getByTitle("Actual size").textContent()).toBe("100%");
    const head = (await page.locator('[data-node="o"] .flow-card-head').boundingBox())!;
    await page.mouse.move(head.x + 20, head.y + 10);
    await page.mouse.down();
    await page.mouse.move(head.x + 20 + 33, head.y + 10 + 17, { steps: 4 });
    await page.mouse.up();
    expect(await cardBox(page, "o")).toEqual({ left: "330px", top: "220px" });

    // Two ports connected; a wire that would close a loop is refused with its notice.
    await dragFromPort(page, "sh", "o");
    await expect.poll(async () => ((await bridgeCall(page, "flow_autosave_get")) as { edges: unknown[] }).edges.length).toBe(3);
    await dragFromPort(page, "sh", "g");
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("That wire would make a loop. Flows run one way, start to finish.");

    await page.reload();
    await expect.poll(() => page.locator("[data-node]").count()).toBe(4);
    expect(await cardBox(page, "o")).toEqual({ left: "330px", top: "220px" });
    expect(await page.locator("path.wire").count()).toBe(3);

    // Run: CONTINUE the gate, ALLOW the shell.
    await page.getByRole("button", { name: "▶ RUN FLOW" }).click();
    await page.getByRole("button", { name: "CONTINUE" }).click();
    await expect.poll(() => page.locator('[data-node="sh"] .flow-decision').textContent()).toContain("$ echo from-sh");
    await page.getByRole("button", { name: "ALLOW" }).click();
    await expect.poll(() => page.locator('[data-node="o"] .flow-mark').textContent()).toBe("✓");
    for (const id of ["s", "g", "sh"]) expect(await page.locator(`[data-node="${id}"] .flow-mark`).textContent()).toBe("✓");
    // With nothing selected the inspector shows the result.
    const canvas = (await page.locator(".flows-canvas").boundingBox())!;
    await page.mouse.click(canvas.x + canvas.width / 2, canvas.y + 10);
    await expect.poll(() => page.locator(".flows-result").textContent()).toBe("exit 0\nfrom-sh\n");

    // The history sheet lists the run.
    await page.getByRole("button", { name: "HISTORY", exact: true }).click();
    await expect.poll(() => page.locator(".flows-history-row").first().textContent()).toContain("E2E flow · 4 nodes");
    await expect.poll(() => page.locator(".flows-history-detail").textContent()).toContain("exit 0");

    // A template replaces the open flow.
    await page.getByRole("button", { name: "CLOSE" }).click();
    await page.getByRole("button", { name: "TEMPLATES" }).click();
    await expect.poll(() => page.locator(".flows-template").count()).toBe(11);
    expect(await page.locator(".flows-template small").nth(1).textContent()).toBe("0002 · BUILT-IN · 7 nodes");
    await page.getByRole("button", { name: "[ USE TEMPLATE ]" }).nth(1).click();
    expect(await page.getByLabel("Flow name").inputValue()).toBe("Triage Router");
    expect(await page.locator("[data-node]").count()).toBe(7);
  });

  it("drafts a flow from a description and says who drafted it", async () => {
    const page = await mv.page({ width: 1600, height: 900 });
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await page.getByRole("button", { name: "✦ DESCRIBE" }).click();
    await page.getByPlaceholder(/every morning summarise/).fill("summarise my morning");
    await pickDraftModel(page, "qwen3");
    // The flow left open by the test before has unsaved changes: the page asks before replacing it.
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "[ DRAFT ]" }).click();
    await expect.poll(() => page.locator(".flows-draft-note").textContent(), { timeout: 30_000 }).toContain(
      "Drafted by qwen3 — check before running · needed 2 tries",
    );
    expect(await page.getByLabel("Flow name").inputValue()).toBe("Morning digest (draft)");
    expect(await page.locator("[data-node]").count()).toBe(2);
  });
  it("runs triage: the router's branch fires, the others are skipped and their wires pruned; fit and the map move the view", async () => {
    const project = join(mv.folders.root, "triage-repo");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "export.ts"), "export const run = (items: string[]) => items[0].trim();\n");
    await standin.setScript(agentRuntime("qwen3", [said("qwen3", "bug"), said("qwen3", "DONE: export reads the first message of an empty list")]));
    const page = await mv.page({ width: 1600, height: 900 });
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.locator("[data-node]").count()).toBeGreaterThan(0);
    await page.getByRole("button", { name: "TEMPLATES" }).click();
    await page.getByRole("button", { name: "[ USE TEMPLATE ]" }).nth(1).click();
    expect(await page.getByLabel("Flow name").inputValue()).toBe("Triage Router");

    // The fit shows every card inside the canvas; zoom buttons stay within their limits.
    const canvas = (await page.locator(".flows-canvas").boundingBox())!;
    const inside = async () => {
      for (const box of await page.locator("[data-node]").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON() as DOMRect))) {
        if (box.left < canvas.x - 0.5 || box.right > canvas.x + canvas.width + 0.5 || box.top < canvas.y - 0.5 || box.bottom > canvas.y + canvas.height + 0.5) return false;
      }
      return true;
    };
    await expect.poll(inside).toBe(true);
    const zoomIn = page.getByRole("button", { name: "Zoom in" });
    for (let i = 0; i < 12; i++) await zoomIn.click();
    expect(await page.getByTitle("Actual size").textContent()).toBe("200%");
    expect(await inside()).toBe(false);
    await page.getByTitle("Fit every node in view").click();
    await expect.poll(inside).toBe(true);
    // A press on the map centres the view on that point: the START card's middle moves to the middle.
    const start = page.locator('[data-node="triage-start1"]');
    const map = (await page.locator('svg[aria-label="Minimap"]').boundingBox())!;
    const rect = (await page.locator('svg[aria-label="Minimap"] rect').first().boundingBox())!;
    await page.mouse.click(rect.x + rect.width / 2, rect.y + rect.height / 2);
    expect(rect.x).toBeGreaterThanOrEqual(map.x);
    const card = (await start.boundingBox())!;
    expect(Math.abs(card.x + card.width / 2 - (canvas.x + canvas.width / 2))).toBeLessThan(12);
    expect(Math.abs(card.y + card.height / 2 - (canvas.y + canvas.height / 2))).toBeLessThan(12);
    await page.getByTitle("Fit every node in view").click();
    await expect.poll(inside).toBe(true);

    await page.getByRole("button", { name: "▶ RUN FLOW" }).click();
    await expect.poll(() => page.locator('[data-node="triage-output7"] .flow-mark').textContent(), { timeout: 60_000 }).toBe("✓");
    expect(await marks(page)).toEqual({
      "triage-start1": "✓",
      "triage-router2": "✓",
      "triage-agent3": "✓",
      "triage-prompt4": "–",
      "triage-prompt5": "–",
      "triage-merge6": "✓",
      "triage-output7": "✓",
    });
    expect(await page.locator('[data-node="triage-router2"] .route').allTextContents()).toEqual(["▶ bug", "feature", "question"]);
    expect(await page.locator("path.wire-pruned").evaluateAll((els) => els.map((el) => el.getAttribute("data-wire")).sort())).toEqual(["triage-e3", "triage-e4"]);
    expect(await page.locator("path.wire-delivered").count()).toBe(4);
    await page.mouse.click(canvas.x + canvas.width / 2, canvas.y + 10);
    await expect.poll(() => page.locator(".flows-result").textContent()).toContain("export reads the first message of an empty list");
  });

  it("saves, asks before overwriting another saved flow, opens and deletes saved flows, and asks before a draft replaces changes", async () => {
    await standin.setScript(agentRuntime("qwen3", [said("qwen3", clean)]));
    const page = await mv.page({ width: 1600, height: 900 });
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.locator("[data-node]").count()).toBeGreaterThan(0);
    const name = page.getByLabel("Flow name");
    await name.fill("Morning digest (draft)");
    await page.getByRole("button", { name: "SAVE", exact: true }).click();
    await expect.poll(() => page.locator(".flows-saved").textContent()).toBe('saved "Morning digest (draft)"');

    // A new flow under the same name asks first; Cancel saves nothing.
    await page.getByRole("button", { name: "CLEAR" }).click();
    expect(await name.inputValue()).toBe("Untitled flow");
    await name.fill("Morning digest (draft)");
    const first = nextDialog(page, false);
    await page.getByRole("button", { name: "SAVE", exact: true }).click();
    expect(await first).toMatch(/^A different saved flow is already named "Morning digest \(draft\)" \(\d+ nodes\)\. Overwrite it\?\n\nCancel to keep it, then rename this flow and save again\.$/);
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Not saved. Rename this flow and save again to keep both.");
    const saved = async () => ((await bridgeCall(page, "flow_saved_list")) as { name: string; nodes: number }[]).map((s) => `${s.name} ${s.nodes}`);
    expect((await saved()).length).toBe(1);
    expect((await saved())[0]).not.toBe("Morning digest (draft) 1");
    // OK overwrites it.
    const second = nextDialog(page, true);
    await page.getByRole("button", { name: "SAVE", exact: true }).click();
    await second;
    await expect.poll(saved).toEqual(["Morning digest (draft) 1"]);

    // OPEN lists it; picking it opens it in place of the open flow.
    await name.fill("Other");
    await page.getByRole("button", { name: "OPEN", exact: true }).click();
    await expect.poll(() => page.locator(".flows-menu-row").allTextContents()).toEqual(["Morning digest (draft) · 1 nodes✕"]);
    await page.getByRole("menuitem").click();
    await expect.poll(() => page.locator(".flows-menu").count()).toBe(0);
    await expect.poll(() => name.inputValue()).toBe("Morning digest (draft)");
    expect(await page.locator("[data-node]").count()).toBe(1);

    // With unsaved changes a draft asks first; kept, it loads later under a name of its own.
    await name.fill("Scratch");
    await page.getByRole("button", { name: "✦ DESCRIBE" }).click();
    await page.getByPlaceholder(/every morning summarise/).fill("summarise my morning");
    await pickDraftModel(page, "qwen3");
    const replace = nextDialog(page, false);
    await page.getByRole("button", { name: "[ DRAFT ]" }).click();
    expect(await replace).toBe("Replace the open flow with this draft? Your unsaved changes will be lost.");
    await expect.poll(() => page.locator(".flows-kept").textContent(), { timeout: 30_000 }).toContain("Draft kept — load it when the run finishes. (2 nodes)");
    expect(await name.inputValue()).toBe("Scratch");
    const again = nextDialog(page, true);
    await page.getByRole("button", { name: "LOAD" }).click();
    await again;
    await expect.poll(() => name.inputValue()).toBe("Morning digest (draft 2)");
    expect(await page.locator(".flows-draft-note").textContent()).toContain("Drafted by qwen3 — check before running");

    // ✕ deletes a saved flow from the menu.
    await page.getByRole("button", { name: "OPEN", exact: true }).click();
    await page.getByRole("button", { name: "Delete Morning digest (draft)" }).click();
    await expect.poll(() => page.locator(".flows-menu").textContent()).toBe("no saved flows yet");
  });

  it("an agent node's approval shows as a banner and ALLOW answers it; the templates sheet searches, pins and opens from a shelf", async () => {
    const project = join(mv.folders.root, "asking-repo");
    mkdirSync(project, { recursive: true });
    await standin.setScript(agentRuntime("qwen3", [calls("qwen3", "run_command", { command: "echo from-agent" }), said("qwen3", "DONE: ran it")]));
    const page = await mv.page({ width: 1600, height: 900 });
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    const flow = {
      name: "Asking agent",
      nodes: [
        node("s", "start", 0, 0, { text: "run the check" }),
        node("a", "agent", 300, 0, { access: "ask", model: "qwen3", project, template: "{{input}}" }),
        node("o", "output", 600, 0),
      ],
      edges: [wire("s", "a"), wire("a", "o")],
    };
    await bridgeCall(page, "flow_autosave_set", { flow });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.locator("[data-node]").count()).toBe(3);
    expect(await page.locator('[data-node="a"] .flow-preview').textContent()).toBe("ask · qwen3\nin asking-repo");

    await page.getByRole("button", { name: "▶ RUN FLOW" }).click();
    const banner = page.getByRole("alert", { name: "⚠ AGENT WANTS TO RUN_COMMAND" });
    await expect.poll(() => banner.textContent(), { timeout: 30_000 }).toContain("echo from-agent");
    expect(await page.locator('[data-node="a"] .flow-decision').textContent()).toContain("agent wants to run command");
    // SHOW selects the node: the inspector's live box asks too.
    await banner.getByRole("button", { name: "SHOW" }).click();
    await expect.poll(() => page.locator(".flows-live").textContent()).toContain("RUN_COMMAND needs your OK");
    await banner.getByRole("button", { name: "ALLOW" }).click();
    await expect.poll(() => page.locator('[data-node="o"] .flow-mark').textContent(), { timeout: 30_000 }).toBe("✓");
    expect(await banner.count()).toBe(0);
    // The node's run is one of the program's runs.
    const runs = (await bridgeCall(page, "agent_list", {})) as { objective: string; state: string }[];
    expect(runs.some((r) => r.objective === "run the check" && r.state === "done")).toBe(true);

    // Templates: the search narrows the shelf, a star pins, the PINNED shelf holds the pin.
    await page.getByRole("button", { name: "TEMPLATES" }).click();
    await expect.poll(() => page.locator(".flows-template").count()).toBe(11);
    await page.getByRole("tab", { name: /PINNED/ }).click();
    expect(await page.locator(".flows-sheet .flows-hint").first().textContent()).toBe("Nothing pinned yet. Use the star on any card to keep it here.");
    await page.getByRole("tab", { name: /ALL/ }).click();
    await page.keyboard.press("/");
    await page.keyboard.type("DEBATE");
    await expect.poll(() => page.locator(".flows-template-name").allTextContents()).toEqual(["Model Debate"]);
    await page.getByRole("button", { name: "Pin Model Debate" }).click();
    await expect.poll(() => bridgeCall(page, "get_setting", { key: "flows_template_pins" })).toHaveLength(1);
    await page.getByLabel("Search templates").fill("");
    await page.getByRole("tab", { name: /PINNED/ }).click();
    expect(await page.getByRole("tab", { name: /PINNED/ }).textContent()).toBe("PINNED 1");
    await expect.poll(() => page.locator(".flows-template-name").allTextContents()).toEqual(["Model Debate"]);
    await page.getByRole("button", { name: "[ USE TEMPLATE ]" }).click();
    expect(await page.getByLabel("Flow name").inputValue()).toBe("Model Debate");
    expect(await page.locator(".flows-sheet").count()).toBe(0);
  });

  it("saves the open flow as a template from the sheet's footer, shows it on MINE as 1001 and deletes it after asking", async () => {
    const page = await mv.page({ width: 1600, height: 900 });
    // The earlier tests' pages autosave their open flow half a second after their last change:
    // closed first, none of them can overwrite the flow set below.
    for (const other of page.context().browser()?.contexts() ?? []) if (other !== page.context()) await other.close();
    const flow = {
      name: "Nightly",
      nodes: [node("s", "start", 0, 0, { text: "go" }), node("p", "prompt", 300, 0, { title: "Summarise the night's log" }), node("o", "output", 600, 0)],
      edges: [wire("s", "p"), wire("p", "o")],
    };
    await bridgeCall(page, "flow_autosave_set", { flow });
    await page.goto(new URL("/flows", mv.program.url).href.replace(/#.*$/, ""));
    await expect.poll(() => page.locator("[data-node]").count()).toBe(3);
    await page.getByRole("button", { name: "TEMPLATES" }).click();
    const sheet = page.locator(".flows-sheet");
    await expect.poll(() => sheet.locator(".flows-template-shape").textContent()).toBe("START ─▶ PROMPT ─▶ OUTPUT");
    // Every card carries its diagram.
    expect(await sheet.locator(".flows-template .flows-diagram").count()).toBe(await sheet.locator(".flows-template").count());
    const save = page.getByRole("button", { name: "+ SAVE TEMPLATE" });
    const name = page.getByPlaceholder("template name");
    const blurb = page.getByPlaceholder("one-line description");
    expect(await save.isDisabled()).toBe(true);
    await name.fill("My nightly");
    await blurb.fill("summarise the night");

    // A templates folder that cannot be written shows the failure and keeps what was typed.
    const dir = join(mv.folders.data, "morrowvane", "flows", "templates");
    mkdirSync(join(dir, ".."), { recursive: true });
    rmSync(dir, { recursive: true, force: true });
    writeFileSync(dir, "in the way");
    await save.click();
    await expect.poll(() => sheet.getByRole("alert").textContent()).toContain("Could not create");
    expect(await name.inputValue()).toBe("My nightly");
    rmSync(dir);

    await save.click();
    await expect.poll(() => name.inputValue()).toBe("");
    expect(await blurb.inputValue()).toBe("");
    expect(await sheet.getByRole("alert").count()).toBe(0);
    await page.getByRole("tab", { name: /MINE/ }).click();
    await expect.poll(() => page.locator(".flows-template-name").allTextContents()).toEqual(["My nightly"]);
    expect(await sheet.locator(".flows-template small").last().textContent()).toBe("1001 · MINE · 3 nodes");
    const [mine] = ((await bridgeCall(page, "flow_templates")) as { category: string; file: string | null }[]).filter((t) => t.category === "MINE");
    const file = join(dir, `${mine!.file}.json`);
    expect(existsSync(file)).toBe(true);

    // The detail draws the labelled diagram; DELETE asks, REALLY DELETE removes the file.
    await page.getByRole("button", { name: "My nightly", exact: true }).click();
    await expect.poll(() => sheet.locator(".flows-template-detail .flows-head").textContent()).toContain("1001 · My nightly");
    expect(await sheet.locator(".flows-diagram.labelled text").allTextContents()).toEqual(["START", "Summarise the nigh", "OUTPUT"]);
    await page.getByRole("button", { name: "DELETE", exact: true }).click();
    expect(await sheet.locator(".flows-template-delete").textContent()).toContain("This removes the template's JSON file. It can't be undone.");
    expect(existsSync(file)).toBe(true);
    await page.getByRole("button", { name: "REALLY DELETE" }).click();
    await expect.poll(() => sheet.locator(".flows-hint").first().textContent()).toBe("Nothing matches. Try fewer words, or search all shelves.");
    expect(await page.getByRole("tab", { name: /MINE/ }).textContent()).toBe("MINE 0");
    expect(existsSync(file)).toBe(false);
  });
});
