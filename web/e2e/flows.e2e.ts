import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { said } from "./standin_models";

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
  const standin = useStandin({ routes: [{ method: "POST", path: "/api/chat", replies: [said("qwen3", dangling), said("qwen3", clean)] }] });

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
    await page.mouse.click(canvas.x + canvas.width - 20, canvas.y + 20);
    await expect.poll(() => page.locator(".flows-result").textContent()).toBe("exit 0\nfrom-sh\n");

    // The history sheet lists the run.
    await page.getByRole("button", { name: "HISTORY" }).click();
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
    await page.getByPlaceholder("AUTO").fill("qwen3");
    await page.getByRole("button", { name: "[ DRAFT ]" }).click();
    await expect.poll(() => page.locator(".flows-draft-note").textContent(), { timeout: 30_000 }).toContain(
      "Drafted by qwen3 — check before running · needed 2 tries",
    );
    expect(await page.getByLabel("Flow name").inputValue()).toBe("Morning digest (draft)");
    expect(await page.locator("[data-node]").count()).toBe(2);
  });
});
