import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { startStandin, type Standin } from "./standin";

const MODEL = "qwen3:8b";

// The local runtime's whole chat answers, as the built-in agent reads them.
const answer = (message: Record<string, unknown>) => ({
  body_json: { model: MODEL, message, done: true, prompt_eval_count: 10, eval_count: 5 },
});
const said = (content: string) => answer({ role: "assistant", content });
const calls = (name: string, args: Record<string, unknown>) =>
  answer({ role: "assistant", content: "", tool_calls: [{ function: { name, arguments: args } }] });

function runtime(chat: unknown[]) {
  return {
    routes: [
      { method: "GET", path: "/api/version", repeat: true, reply: { body_json: { version: "0.9.0" } } },
      {
        method: "GET",
        path: "/api/tags",
        repeat: true,
        reply: {
          body_json: {
            models: [{ name: MODEL, size: 1_000_000, modified_at: "2026-01-01T00:00:00Z", details: { family: "qwen3", parameter_size: "8B", quantization_level: "Q4_0" } }],
          },
        },
      },
      { method: "POST", path: "/api/show", repeat: true, reply: { body_json: { capabilities: ["completion", "tools"], model_info: {} } } },
      { method: "POST", path: "/api/chat", replies: chat },
    ],
  };
}

const git = (cwd: string, ...args: string[]) => {
  const r = spawnSync("git", args, { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
};

async function openAgents(page: Page, base: string, query = "") {
  await page.goto(new URL(`/agents${query}`, base).href.replace(/#.*$/, ""));
  await page.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
}

async function launch(page: Page, project: string, objective: string) {
  await expect.poll(() => page.getByLabel("Project", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(project);
  await expect.poll(() => page.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
  await page.getByLabel("Objective", { exact: true }).fill(objective);
  await page.getByRole("button", { name: "▶ Launch" }).click();
}

describe("agents page", () => {
  const mv = useProgram();
  let standin: Standin;
  beforeAll(async () => {
    standin = await startStandin(runtime([]));
  });
  afterAll(async () => {
    await standin?.stop();
  });

  it("asks before a write, shows the diff, writes once allowed, undoes it all; a denied card reads denied", async () => {
    const project = join(mv.folders.root, "greeter");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "hello.txt"), "hello\n");
    await standin.setScript(
      runtime([
        calls("write_file", { path: "hello.txt", content: "hi there\n" }),
        said("DONE: changed the greeting"),
        calls("write_file", { path: "hello.txt", content: "never\n" }),
        said("DONE: left it alone"),
      ]),
    );
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await openAgents(page, mv.program.url);
    expect(await page.title()).toBe("Agents · Morrowvane");
    await expect.poll(() => page.getByText("Launch an agent or pick a session to see what it did.").count()).toBe(1);
    expect(await page.getByRole("button", { name: "TERMINAL" }).count()).toBe(1);

    await launch(page, project, "Change the greeting");
    const card = page.getByRole("group", { name: "Approval" });
    await card.getByText("APPROVAL NEEDED").waitFor({ timeout: 30_000 });
    expect(await card.textContent()).toContain("+hi there");
    expect(await page.locator(".ag-now").textContent()).toContain("Waiting for your OK: writing hello.txt");
    await card.getByRole("button", { name: "Allow" }).click();

    const result = page.getByLabel("Result");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 30_000 }).toBe("✓ Done");
    expect(await result.textContent()).toContain("changed the greeting");
    expect(await card.textContent()).toContain("✓ allowed");
    expect(await page.locator(".ag-body").textContent()).toContain("Wrote hello.txt");
    expect(readFileSync(join(project, "hello.txt"), "utf8")).toBe("hi there\n");
    await eventually(() => sqlite(mv.folders.db, "SELECT state FROM agent_runs"), (s) => s === "done", "the run is stored done");

    await result.getByRole("button", { name: "⟲ UNDO ALL" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.textContent()).toContain("Any edits you made to those files since then are lost.");
    await dialog.getByRole("button", { name: "Undo all changes" }).click();
    await expect.poll(() => page.getByLabel("Undo result").textContent()).toContain("⟲ restored: hello.txt");
    expect(readFileSync(join(project, "hello.txt"), "utf8")).toBe("hello\n");

    // A second run: denying its write leaves the file alone.
    await launch(page, project, "Try to change it again");
    const second = page.getByRole("group", { name: "Approval" }).last();
    await second.getByText("APPROVAL NEEDED").waitFor({ timeout: 30_000 });
    await second.getByRole("button", { name: "Deny" }).click();
    await expect.poll(() => second.textContent(), { timeout: 30_000 }).toContain("✗ denied");
    await expect.poll(() => page.getByLabel("Result").locator(".ag-result-head").textContent(), { timeout: 30_000 }).toBe("✓ Done");
    expect(readFileSync(join(project, "hello.txt"), "utf8")).toBe("hello\n");
    expect(await page.locator(".ag-session").count()).toBe(2);

    // Opening the page on the first run selects it, though it is not the newest.
    const first = sqlite(mv.folders.db, "SELECT id FROM agent_runs ORDER BY created_at LIMIT 1");
    await openAgents(page, mv.program.url, `?id=${first}`);
    await expect.poll(() => page.locator(".ag-run-title").textContent(), { timeout: 20_000 }).toContain("Change the greeting");
    await page.close();
  });
});
