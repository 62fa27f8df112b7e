import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls, said, tag, tags } from "./standin_models";

const git = (cwd: string, ...args: string[]) => {
  const r = spawnSync("git", args, { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
};

const line = (v: unknown) => `${JSON.stringify(v)}\n`;
const whole = (body: unknown) => ({ body_json: body });
const streamed = (model: string, text: string) => ({
  headers: [["Content-Type", "application/x-ndjson"]],
  chunk_delay: 0.05,
  chunks: [
    line({ model, message: { role: "assistant", content: text }, done: false }),
    line({ model, message: { role: "assistant", content: "" }, done: true, prompt_eval_count: 5, eval_count: 20, eval_duration: 1_000_000_000 }),
  ],
});
const model = (name: string) => ({ name, size: 1_000_000, modified_at: "2026-01-01T00:00:00Z", details: { family: "llama", parameter_size: "1B", quantization_level: "Q4_0" } });
const base = [
  { method: "GET", path: "/api/version", repeat: true, reply: whole({ version: "0.9.0" }) },
  { method: "GET", path: "/api/tags", repeat: true, reply: whole({ models: [model("alpha:1b"), model("beta:1b")] }) },
  { method: "POST", path: "/api/show", repeat: true, reply: whole({ capabilities: ["completion", "tools"], model_info: { "llama.context_length": 8192 } }) },
];
// The shared model picker labelled `label`: its shown text, and a pick by typing and clicking.
const picker = (page: Page, label: string) => page.locator(".model-select").filter({ has: page.locator(".label", { hasText: new RegExp(`^${label}$`) }) });
async function pickModel(page: Page, label: string, model: string) {
  await picker(page, label).locator(".ms-trigger").click();
  await page.getByLabel("Search models").fill(model);
  await page.getByRole("option", { name: model }).click();
}
const readNotes = { role: "assistant", content: "", tool_calls: [{ function: { name: "read_file", arguments: { path: "notes.txt" } } }] };

describe("lab, model arena and ideas", () => {
  const mv = useProgram();
  const standin = useStandin({ routes: base });

  it("grades every tool-capable model, fights two and crowns one, and writes an idea up", async () => {
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    const origin = new URL(mv.program.url).origin;

    // TEST ALL: a tool test and a speed test per model, in turn.
    await standin.setScript({
      routes: [
        ...base,
        {
          method: "POST",
          path: "/api/chat",
          replies: [
            whole({ message: readNotes, done: true, prompt_eval_count: 9, eval_count: 4 }),
            whole({ message: { role: "assistant", content: "1 2 3" }, done: true, eval_count: 60, eval_duration: 2_000_000_000, load_duration: 500_000_000, prompt_eval_duration: 100_000_000 }),
            whole({ message: { role: "assistant", content: "I cannot." }, done: true }),
            whole({ message: { role: "assistant", content: "1 2" }, done: true, eval_count: 10, eval_duration: 1_000_000_000 }),
          ],
        },
      ],
    });
    await page.goto(`${origin}/lab`);
    const testAll = page.getByRole("button", { name: "▶ TEST ALL AGENT-CAPABLE · 2" });
    await testAll.waitFor({ timeout: 30_000 });
    await testAll.click();
    const row = (name: string) => page.locator("tr", { hasText: name });
    await expect.poll(() => row("alpha:1b").textContent(), { timeout: 30_000 }).toContain("✓ native");
    await expect.poll(() => row("beta:1b").textContent()).toContain("✗ none");
    expect(await row("alpha:1b").textContent()).toContain("30.0");
    expect(await row("alpha:1b").textContent()).toContain("8k");
    expect((await row("alpha:1b").locator("td").nth(5).textContent())?.trim()).toBe("A");
    expect((await row("beta:1b").locator("td").nth(5).textContent())?.trim()).toBe("F");
    const snap = (await bridgeCall(page, "lab_snapshot", {})) as { results: Record<string, { grade: string }> };
    expect(snap.results["alpha:1b"]?.grade).toBe("A");

    // A fight of the two, one after the other, then the crown.
    await standin.setScript({
      routes: [...base, { method: "POST", path: "/api/chat", replies: [streamed("alpha:1b", "Alpha says hi."), streamed("beta:1b", "Beta says hi.")] }],
    });
    await page.goto(`${origin}/arena`);
    await expect.poll(() => picker(page, "Model 2").locator(".ms-text").textContent(), { timeout: 30_000 }).toBe("beta:1b");
    await page.getByLabel("Prompt").fill("Say hi.");
    await page.getByRole("button", { name: "⚔ FIGHT" }).click();
    await expect.poll(() => page.locator(".arena-card.done").count(), { timeout: 30_000 }).toBe(2);
    expect(await page.locator(".arena-card").first().textContent()).toContain("Alpha says hi.");
    await page.getByRole("button", { name: "CROWN" }).last().click();
    await expect.poll(() => page.locator(".arena-winner").count()).toBe(1);
    await expect
      .poll(async () => ((await bridgeCall(page, "arena_log", {})) as { winner: string | null }[])[0]?.winner)
      .toBe("beta:1b");

    // The reels, rolled from a typed seed, and an idea written up.
    await standin.setScript({
      routes: [...base, { method: "POST", path: "/api/chat", replies: [streamed("alpha:1b", "TITLE: Odds Radio\nPITCH: Betting odds, read aloud.\n")] }],
    });
    await page.goto(`${origin}/ideas`);
    const seed = page.getByLabel("Seed");
    await expect.poll(() => seed.inputValue(), { timeout: 30_000 }).toMatch(/^[0-9A-F]{8}$/);
    await seed.fill("0");
    await seed.press("Enter");
    await expect.poll(() => page.locator(".ideas-value").allTextContents(), { timeout: 10_000 }).toEqual([
      "sports betting odds",
      "fully offline",
      "works on a phone",
    ]);
    await page.getByRole("button", { name: "⚡ WREN IT" }).click();
    await expect.poll(() => page.locator(".ideas-title").first().textContent(), { timeout: 30_000 }).toBe("ODDS RADIO");
    expect(await page.locator(".ideas-meta").first().textContent()).toContain("seed 0x0 · sports betting odds × fully offline × works on a phone");
    const prompt = (await standin.requests()).filter((r) => r.path === "/api/chat").at(-1);
    expect(prompt?.body).toContain("DOMAIN: sports betting odds");
    await page.close();
  });

  it("runs an agent arena of two built-in agents, shows the diff, accepts one, and discards a second arena", async () => {
    const MODEL = "qwen3:8b";
    const project = join(mv.folders.root, "arena-project");
    mkdirSync(project, { recursive: true });
    git(project, "init", "-q", "-b", "main");
    git(project, "config", "user.name", "Test User");
    git(project, "config", "user.email", "test@example.com");
    writeFileSync(join(project, "hello.txt"), "hello\n");
    git(project, "add", "-A");
    git(project, "commit", "-q", "-m", "first");
    // Two models: the picker starts on the first local one, and the walk picks the other. The
    // first contender's two answers are held back a few seconds each, so its meter is seen at
    // "planned" and then at "changed" while it runs.
    const runtime = agentRuntime(MODEL, [
      { ...calls(MODEL, "write_file", { path: "greeting.txt", content: "hi from one\n" }), head_delay: 3 },
      { ...said(MODEL, "DONE: wrote the greeting"), head_delay: 4 },
      said(MODEL, "DONE: nothing to do"),
      said(MODEL, "DONE"),
      said(MODEL, "DONE"),
    ]).routes;
    const two = tags([tag("aardvark:1b", 1_000_000), { ...tag(MODEL, 1_000_000), details: { family: "qwen3", parameter_size: "8B", quantization_level: "Q4_0" } }]);
    await standin.setScript(runtime.map((r) => ((r as { path?: string }).path === "/api/tags" ? two : r)));
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await page.goto(`${new URL(mv.program.url).origin}/arena`);
    await page.getByRole("radio", { name: "AGENTS" }).click();
    await expect.poll(() => picker(page, "Model 2").locator(".ms-text").textContent(), { timeout: 30_000 }).toBe("aardvark:1b");
    await pickModel(page, "Model 1", MODEL);
    await pickModel(page, "Model 2", MODEL);
    expect(await picker(page, "Model 1").locator(".ms-text").textContent()).toBe(MODEL);
    expect(await page.locator(".arena-auto-note").textContent()).toContain("every approval granted");
    await page.getByLabel("Objective").fill("Write a greeting.");
    await page.getByRole("button", { name: "▶ RUN" }).click();

    // The first contender's meter climbs from planned to changed as it writes; the second's waits.
    const meter = (n: number) => page.locator(`.arena-card[data-contender="${n}"] [aria-label="Reality meter"]`);
    const filled = (n: number) => meter(n).locator('[data-filled="true"]').count();
    await expect.poll(() => page.locator('.arena-card[data-contender="1"] .arena-status').textContent(), { timeout: 30_000 }).toContain("running");
    expect(await meter(1).textContent()).toBe("■ PLANNED □ CHANGED □ BUILT □ TESTED □ VERIFIED ");
    await expect.poll(() => filled(1), { timeout: 30_000 }).toBe(2);
    expect(await meter(1).getAttribute("data-stage")).toBe("changed");
    expect(await filled(2)).toBe(1);

    await expect.poll(() => page.getByText("Undecided: the worktrees stay until you accept one or discard all.").count(), { timeout: 60_000 }).toBe(1);
    const first = page.locator('.arena-card[data-contender="1"]');
    expect(await first.textContent()).toContain("DIFF · 1 file +1 −0");
    await first.getByRole("button", { name: "▸ DIFF" }).click();
    await expect.poll(() => first.locator(".arena-diff").textContent()).toContain("+hi from one");
    expect(await page.locator('.arena-card[data-contender="2"]').getByRole("button", { name: "ACCEPT" }).isDisabled()).toBe(true);
    await first.getByRole("button", { name: "ACCEPT" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "ACCEPT" }).click();
    await expect.poll(() => page.getByText(/Contender #1 was applied to/).count(), { timeout: 30_000 }).toBe(1);
    expect(readFileSync(join(project, "greeting.txt"), "utf8")).toBe("hi from one\n");
    expect(git(project, "worktree", "list").split("\n")).toHaveLength(1);

    // A second arena, discarded: nothing reaches the project and its worktrees go.
    await page.getByLabel("Objective").fill("Do nothing.");
    await page.getByRole("button", { name: "▶ RUN" }).click();
    await expect.poll(() => page.getByRole("button", { name: "DISCARD ALL" }).isEnabled(), { timeout: 60_000 }).toBe(true);
    const arenas = (await bridgeCall(page, "agent_arena_list", {})) as { id: string; contenders: { worktree: string; model: string; stage: string }[] }[];
    expect(arenas[1]!.contenders.map((c) => [c.model, c.stage])).toEqual([
      [MODEL, "changed"],
      [MODEL, "planned"],
    ]);
    expect(existsSync(arenas[0]!.contenders[0]!.worktree)).toBe(true);
    await page.getByRole("button", { name: "DISCARD ALL" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "DISCARD ALL" }).click();
    await expect.poll(() => page.getByText("Discarded. The worktrees were removed; this record is kept.").count(), { timeout: 30_000 }).toBe(1);
    expect(existsSync(arenas[0]!.contenders[0]!.worktree)).toBe(false);
    expect(git(project, "status", "--porcelain")).toBe("?? greeting.txt");
    await page.close();
  });
});

