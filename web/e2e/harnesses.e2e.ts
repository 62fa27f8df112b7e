// The agent command-line tools on the agents page, with the real claude and codex (pinned in
// tests/peers) installed in the program's fresh home: their cards, the sign-in check, and a
// claude run routed to the local runtime's stand-in.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, peerProgram, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, messagesTurns } from "./standin_models";

const required = process.env.MV_E2E_REQUIRED === "1" || process.env.CI === "true";
const MODEL = "qwen3:8b";

/** Links the peers into ~/.local/bin of the program's home, where the tools are looked for. */
function installPeers(home: string, skip: () => void): boolean {
  const bin = join(home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  for (const name of ["claude", "codex"]) {
    const p = peerProgram(name);
    if (!p) {
      if (required) throw new Error(`${name} is not installed (scripts/setup installs tests/peers)`);
      skip();
      return false;
    }
    try {
      symlinkSync(p, join(bin, name));
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code !== "EEXIST") throw e;
    }
  }
  return true;
}

async function openAgents(page: Page, base: string) {
  await page.goto(new URL("/agents", base).href);
  await page.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
}

const card = (page: Page, label: string) => page.getByRole("radiogroup", { name: "Harness" }).getByRole("radio", { name: new RegExp(label) });

describe("agent command-line tools", () => {
  const mv = useProgram();
  const standin = useStandin({ routes: [] });

  it("shows the installed tools ready and the others not installed, and checks sign-in with the real tools", async ({ skip }) => {
    if (!installPeers(mv.folders.home, skip)) return;
    const project = join(mv.folders.root, "site");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "index.html"), "<h1>hi</h1>\n");
    await standin.setScript(agentRuntime(MODEL, []));
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await openAgents(page, mv.program.url);

    for (const label of ["CLAUDE CODE", "CODEX"]) {
      await expect.poll(() => card(page, label).textContent(), { timeout: 20_000 }).toContain("✓ ready");
      expect(await card(page, label).isDisabled()).toBe(false);
    }
    for (const [label, name] of [
      ["GEMINI CLI", "Gemini CLI"],
      ["CURSOR", "Cursor"],
      ["ANTIGRAVITY", "Antigravity"],
    ] as const) {
      const c = card(page, label);
      expect(await c.textContent()).toContain("✗ not installed");
      expect(await c.textContent()).toContain(`Install the ${name} command-line tool and sign in once in a terminal, then reopen this page.`);
      expect(await c.isDisabled()).toBe(true);
    }

    if (process.env.MV_SHOT) await page.screenshot({ path: process.env.MV_SHOT, fullPage: true });
    // A fresh home is signed in to neither: the check shows each tool's own answer.
    for (const [label, detail] of [
      ["CLAUDE CODE", "Not signed in. Run `claude` in a terminal to sign in."],
      ["CODEX", "Not logged in"],
    ] as const) {
      await card(page, label).click();
      await page.getByRole("radiogroup", { name: "Where it runs" }).getByRole("radio", { name: "CLOUD · ACCOUNT" }).click();
      const note = page.locator(".ag-note");
      expect(await note.textContent()).toContain(`Uses the account you are signed in to in the`);
      await note.getByRole("button", { name: "Check sign-in" }).click();
      await expect.poll(() => note.textContent(), { timeout: 60_000 }).toContain(detail);
    }
    await page.close();
  });

  it("runs the real claude routed to the local runtime to done, with its text in the run view", async ({ skip }) => {
    if (!installPeers(mv.folders.home, skip)) return;
    const project = join(mv.folders.root, "notes");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "README.md"), "# Notes\n");
    const runtime = agentRuntime(MODEL, []);
    await standin.setScript({ routes: [...runtime.routes, messagesTurns(["The notes folder holds one README."])] });
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await openAgents(page, mv.program.url);
    await expect.poll(() => card(page, "CLAUDE CODE").textContent(), { timeout: 20_000 }).toContain("✓ ready");
    await card(page, "CLAUDE CODE").click();
    await page.getByLabel("Project", { exact: true }).selectOption(project);
    await expect.poll(() => page.getByLabel("Model (local Ollama)", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await page.getByLabel("Objective", { exact: true }).fill("What is in this folder?");
    await page.getByRole("button", { name: "▶ Launch" }).click();

    const result = page.getByLabel("Result");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 90_000 }).toBe("✓ Done");
    expect(await result.textContent()).toContain("The notes folder holds one README.");
    await eventually(() => sqlite(mv.folders.db, "SELECT state || ' ' || json_extract(config, '$.harness') FROM agent_runs ORDER BY created_at DESC LIMIT 1"), (s) => s === "done claude", "the run is stored done");
    const asked = (await standin.requests()).filter((r) => r.path.startsWith("/v1/messages"));
    expect(asked.length).toBe(1);
    expect(JSON.parse(asked[0]?.body ?? "{}").model).toBe(MODEL);
    await page.close();
  });

  it("offers no UNDO ALL for the file claude wrote: it says to review the hunks instead, and KEEP says it kept one", async ({ skip }) => {
    if (!installPeers(mv.folders.home, skip)) return;
    const made = join(mv.folders.root, "garden");
    mkdirSync(made, { recursive: true });
    const project = realpathSync(made);
    const git = (...args: string[]) => {
      const r = spawnSync("git", args, { cwd: project, encoding: "utf8" });
      if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
    };
    git("init", "-q", "-b", "main");
    git("config", "user.name", "Test User");
    git("config", "user.email", "test@example.com");
    writeFileSync(join(project, "README.md"), "# Garden\n");
    git("add", "-A");
    git("commit", "-q", "-m", "first");
    writeFileSync(join(project, "README.md"), "# Garden\n\nA draft of the user's.\n");
    const runtime = agentRuntime(MODEL, []);
    await standin.setScript({
      routes: [
        ...runtime.routes,
        {
          method: "POST",
          path: "/v1/messages",
          // The write twice: a side request of claude's that comes first (seen on a loaded
          // machine) takes one, and the main turn still writes; a second write of the file fails
          // harmlessly (claude wants it read first).
          replies: [
            { anthropic: { blocks: [{ tool_use: { name: "Write", input: { file_path: join(project, "seeds.txt"), content: "tomato\n" } } }], input_tokens: 20, output_tokens: 6 } },
            { anthropic: { blocks: [{ tool_use: { name: "Write", input: { file_path: join(project, "seeds.txt"), content: "tomato\n" } } }], input_tokens: 20, output_tokens: 6 } },
            { anthropic: { blocks: [{ text: "Wrote seeds.txt." }], input_tokens: 30, output_tokens: 4 } },
          ],
          repeat: true,
        },
      ],
    });
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await openAgents(page, mv.program.url);
    await expect.poll(() => card(page, "CLAUDE CODE").textContent(), { timeout: 20_000 }).toContain("✓ ready");
    await card(page, "CLAUDE CODE").click();
    await page.getByLabel("Project", { exact: true }).selectOption(project);
    // In the folder itself, where the stand-in's Write names the file: with work of the user's
    // own in it, the form leaves OWN BRANCH off.
    const own = page.getByRole("checkbox", { name: /OWN BRANCH/ });
    await expect.poll(() => own.count(), { timeout: 20_000 }).toBe(1);
    expect(await own.isChecked()).toBe(false);
    await page.getByRole("radiogroup", { name: "Access" }).getByRole("radio", { name: /AUTO/ }).click();
    await expect.poll(() => page.getByLabel("Model (local Ollama)", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await page.getByLabel("Objective", { exact: true }).fill("Write the seed list");
    await page.getByRole("button", { name: "▶ Launch" }).click();

    const result = page.getByLabel("Result");
    // The card may still show the file's earlier run ("✓ Done") until this one takes its place:
    // the run's own file says when it has written.
    const seeds = join(project, "seeds.txt");
    await expect.poll(() => existsSync(seeds), { timeout: 90_000 }).toBe(true);
    await expect.poll(() => result.textContent(), { timeout: 90_000 }).toContain("▸ 1 file changed");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 90_000 }).toBe("✓ Done");
    expect(readFileSync(seeds, "utf8")).toBe("tomato\n");
    await expect.poll(() => result.getByRole("button", { name: "REVIEW CHANGES" }).count(), { timeout: 20_000 }).toBe(1);
    expect(await result.getByLabel("Not checkpointed").textContent()).toBe(
      "Changes made by this harness are not checkpointed; use REVIEW CHANGES to undo them hunk by hunk.",
    );
    expect(await result.getByRole("button", { name: "⟲ UNDO ALL" }).count()).toBe(0);

    await result.getByRole("button", { name: "REVIEW CHANGES" }).click();
    const review = page.getByRole("dialog", { name: "REVIEW CHANGES" });
    const file = review.getByLabel("seeds.txt");
    await expect.poll(() => file.textContent(), { timeout: 20_000 }).toContain("+tomato");
    expect(await file.textContent()).toContain("new");
    await file.getByRole("button", { name: "✓ KEEP" }).click();
    expect(await file.getByRole("button", { name: "✓ KEPT" }).getAttribute("aria-pressed")).toBe("true");
    expect(readFileSync(join(project, "seeds.txt"), "utf8")).toBe("tomato\n");
    await page.close();
  });
});
