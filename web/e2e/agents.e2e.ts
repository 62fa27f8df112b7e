import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls as callsBy, said as saidBy } from "./standin_models";

const MODEL = "qwen3:8b";

const said = (content: string) => saidBy(MODEL, content);
const calls = (name: string, args: Record<string, unknown>) => callsBy(MODEL, name, args);
const runtime = (chat: unknown[]) => agentRuntime(MODEL, chat);

const git = (cwd: string, ...args: string[]) => {
  const r = spawnSync("git", args, { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
};

/** A repository with one commit, its own identity, and optionally a bare origin. */
function makeRepo(dir: string, origin: string | null) {
  mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  git(dir, "config", "user.name", "Test User");
  git(dir, "config", "user.email", "test@example.com");
  writeFileSync(join(dir, "hello.txt"), "hello\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "first");
  if (origin) {
    mkdirSync(origin, { recursive: true });
    git(origin, "init", "-q", "--bare", "-b", "main");
    git(dir, "remote", "add", "origin", origin);
    git(dir, "push", "-q", "origin", "main");
  }
}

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
  const standin = useStandin(runtime([]));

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
    // The write waits for its answer: nothing is changed yet, so no step reads done.
    expect(await page.locator(".ag-steps li.mint").count()).toBe(0);
    expect(await page.locator(".ag-body").textContent()).not.toContain("■ Make the changes");
    await card.getByRole("button", { name: "Allow" }).click();

    const result = page.getByLabel("Result");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 30_000 }).toBe("✓ Done");
    if (process.env.MV_SHOT) await page.screenshot({ path: process.env.MV_SHOT, fullPage: true });
    expect(await result.textContent()).toContain("changed the greeting");
    expect(await card.textContent()).toContain("✓ allowed");
    expect(await page.locator(".ag-body").textContent()).toContain("Wrote hello.txt");
    expect(await page.locator(".ag-steps").textContent()).toContain("■ Make the changes");
    // A run that did what it was asked is no eval task.
    expect(await page.getByRole("button", { name: "SAVE AS EVAL TASK" }).count()).toBe(0);
    expect(readFileSync(join(project, "hello.txt"), "utf8")).toBe("hi there\n");
    await eventually(() => sqlite(mv.folders.db, "SELECT state FROM agent_runs"), (s) => s === "done", "the run is stored done");

    expect(await result.textContent()).toContain("▸ 1 file changed");
    await result.getByRole("button", { name: "⟲ UNDO ALL" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.textContent()).toContain("Any edits you made to those files since then are lost.");
    expect(await dialog.textContent()).not.toContain("Not checkpointed");
    await dialog.getByRole("button", { name: "Undo all changes" }).click();
    // The answer shows beside the button that asked; with nothing left to undo the button goes.
    await expect.poll(() => result.getByLabel("Undo outcome").textContent()).toContain("⟲ restored: hello.txt");
    expect(readFileSync(join(project, "hello.txt"), "utf8")).toBe("hello\n");
    await expect.poll(() => result.getByRole("button", { name: "⟲ UNDO ALL" }).count()).toBe(0);
    expect(await result.textContent()).toContain("▸ 0 files changed");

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

    // A harness's failure is answered by what it said: a version it needs is no "is Ollama running".
    const failed = (id: string, message: string) => `
      INSERT INTO agent_runs (id, config, summary, state, resumed_from, created_at, updated_at, last_seq)
      SELECT '${id}', json_set(config, '$.harness', 'codex'),
        json_set(summary, '$.id', '${id}', '$.objective', 'Codex ${id}', '$.state', 'failed', '$.harness', 'codex', '$.resumed_from', NULL, '$.resumed_into', NULL),
        'failed', NULL, created_at, updated_at, 1 FROM agent_runs WHERE id = '${first}';
      INSERT INTO agent_events VALUES ('${id}', 0, '2026-12-27T10:00:00Z', json_object('type', 'error', 'message', '${message}'));
      INSERT INTO agent_events VALUES ('${id}', 1, '2026-12-27T10:00:01Z', json_object('type', 'status', 'state', 'failed'));`;
    sqlite(
      mv.folders.db,
      failed("oldollama", "Codex stopped with exit code 1: Codex requires Ollama 0.13.4 or newer") +
        failed("noollama", "Codex stopped with exit code 1: error sending request to http://127.0.0.1:11434/v1/responses: connection refused"),
    );
    for (const [id, tip] of [
      ["oldollama", "Update Ollama to 0.13.4 or newer, then press Resume."],
      ["noollama", "Check that Ollama is running, then press Resume."],
    ] as const) {
      await openAgents(page, mv.program.url, `?id=${id}`);
      const card = page.getByLabel("Result");
      await expect.poll(() => card.locator(".ag-result-head").textContent(), { timeout: 20_000 }).toBe("✗ That did not work out");
      expect(await card.locator(".hint.amber").first().textContent()).toBe(tip);
    }

    // A built-in run continued on claude: UNDO ALL puts back what the built-in agent checkpointed
    // and says what it leaves, before and after.
    writeFileSync(join(project, "plan.txt"), "the agent's plan\n");
    writeFileSync(join(project, "claude.txt"), "claude's file\n");
    sqlite(
      mv.folders.db,
      `INSERT INTO agent_runs (id, config, summary, state, resumed_from, created_at, updated_at, last_seq)
        SELECT 'mixed', json_set(config, '$.harness', 'claude'),
          json_set(summary, '$.id', 'mixed', '$.objective', 'Mixed run', '$.state', 'done', '$.harness', 'claude', '$.resumed_from', NULL, '$.resumed_into', NULL),
          'done', NULL, created_at, updated_at, 2 FROM agent_runs WHERE id = '${first}';
      INSERT INTO agent_events VALUES ('mixed', 0, '2026-12-27T11:00:00Z', json_object('type', 'file_changed', 'path', 'plan.txt', 'kind', 'created'));
      INSERT INTO agent_events VALUES ('mixed', 1, '2026-12-27T11:00:01Z', json_object('type', 'file_changed', 'path', 'claude.txt', 'kind', 'created'));
      INSERT INTO agent_events VALUES ('mixed', 2, '2026-12-27T11:00:02Z', json_object('type', 'status', 'state', 'done'));
      INSERT INTO agent_checkpoints(run_id, rel, abs, original, existed, too_large, created_dirs)
        VALUES ('mixed', 'plan.txt', '${join(realpathSync(project), "plan.txt")}', NULL, 0, 0, '[]');`,
    );
    await openAgents(page, mv.program.url, "?id=mixed");
    const mixed = page.getByLabel("Result");
    await expect.poll(() => mixed.textContent(), { timeout: 20_000 }).toContain("▸ 2 files changed");
    expect(await mixed.getByLabel("Not checkpointed").textContent()).toContain("Changes made by this harness are not checkpointed");
    await mixed.getByRole("button", { name: "⟲ UNDO ALL" }).click();
    const ask = page.getByRole("alertdialog");
    expect(await ask.textContent()).toContain("Not checkpointed, so left as they are: claude.txt.");
    await ask.getByRole("button", { name: "Undo all changes" }).click();
    const answer = mixed.getByLabel("Undo outcome");
    await expect.poll(() => answer.textContent()).toContain("✕ deleted: plan.txt");
    expect(await answer.textContent()).toContain("Not checkpointed, so left as they are: claude.txt");
    expect(await answer.textContent()).not.toContain("Nothing to undo.");
    expect(existsSync(join(project, "plan.txt"))).toBe(false);
    expect(readFileSync(join(project, "claude.txt"), "utf8")).toBe("claude's file\n");
    await expect.poll(() => mixed.getByRole("button", { name: "⟲ UNDO ALL" }).count()).toBe(0);
    expect(await mixed.textContent()).toContain("▸ 1 file changed");
    await page.close();
  });

  it("reviews an own-branch run hunk by hunk, ships it through a confirmed plan, and removes copies", async () => {
    const repo = join(mv.folders.root, "shop");
    const origin = join(mv.folders.root, "shop-origin.git");
    const bare = join(mv.folders.root, "solo");
    makeRepo(repo, origin);
    makeRepo(bare, null);
    await standin.setScript(
      runtime([
        calls("write_file", { path: "hello.txt", content: "hello\nworld\n" }),
        calls("write_file", { path: "new.txt", content: "fresh\n" }),
        said("DONE: two files"),
        calls("write_file", { path: "feature.txt", content: "feature\n" }),
        said("DONE: the feature"),
        calls("write_file", { path: "solo.txt", content: "solo\n" }),
        said("DONE: solo"),
      ]),
    );
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: repo });
    await bridgeCall(page, "add_project", { path: bare });
    await openAgents(page, mv.program.url);
    const project = page.getByLabel("Project", { exact: true });
    await expect.poll(() => project.locator("option").allTextContents(), { timeout: 20_000 }).toEqual(expect.arrayContaining([expect.stringContaining(repo), expect.stringContaining(bare)]));
    await project.selectOption(repo);
    await page.getByRole("radio", { name: /AUTO-APPROVE EDITS/ }).click();
    const own = page.getByRole("checkbox", { name: /OWN BRANCH/ });
    await expect.poll(() => own.isChecked()).toBe(true);

    // Run 1: review. The changed file's hunk is undone at once; the new file's needs DELETE FILE.
    await launch(page, repo, "Greet the world");
    const result = page.getByLabel("Result");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 30_000 }).toBe("✓ Done");
    const chip = result.locator(".ag-copy .chip");
    await expect.poll(() => chip.textContent()).toMatch(/^⎇ mv\//);
    const copy1 = join(mv.folders.data, "morrowvane", "threads", sqlite(mv.folders.db, "SELECT id FROM agent_runs ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    // The user's own note in the copy is marked, and undoing it is asked about first.
    writeFileSync(join(copy1, "mine.txt"), "my own note\n");
    await result.getByRole("button", { name: "REVIEW CHANGES" }).click();
    const review = page.getByRole("dialog", { name: "REVIEW CHANGES" });
    const changed = review.getByLabel("hello.txt");
    await expect.poll(() => changed.textContent()).toContain("+world");
    const mine = review.getByLabel("mine.txt");
    expect(await mine.textContent()).toContain("NOT FROM THIS RUN");
    expect(await changed.textContent()).not.toContain("NOT FROM THIS RUN");
    await mine.getByRole("button", { name: "✗ UNDO HUNK" }).click();
    const notRun = page.getByRole("alertdialog");
    expect(await notRun.getByRole("heading").textContent()).toBe("This change was not made by the run. Undo it anyway?");
    await notRun.getByRole("button", { name: "CANCEL" }).click();
    expect(readFileSync(join(copy1, "mine.txt"), "utf8")).toBe("my own note\n");
    // KEEP changes nothing on disk, and says it was kept.
    const keep = review.getByLabel("new.txt").getByRole("button", { name: "✓ KEEP" });
    await keep.click();
    const kept = review.getByLabel("new.txt").getByRole("button", { name: "✓ KEPT" });
    expect(await kept.getAttribute("aria-pressed")).toBe("true");
    expect(await changed.getByRole("button", { name: "✓ KEEP" }).getAttribute("aria-pressed")).toBe("false");
    await changed.getByRole("button", { name: "✗ UNDO HUNK" }).click();
    await expect.poll(() => review.textContent()).toContain("Undid that hunk in hello.txt.");
    expect(readFileSync(join(copy1, "hello.txt"), "utf8")).toBe("hello\n");
    expect(readFileSync(join(copy1, "mine.txt"), "utf8")).toBe("my own note\n");
    await review.getByLabel("new.txt").getByRole("button", { name: "✗ UNDO HUNK" }).click();
    const del = page.getByRole("alertdialog");
    expect(await del.getByRole("heading").textContent()).toBe("Delete new.txt?");
    await del.getByRole("button", { name: "DELETE FILE" }).click();
    await expect.poll(() => review.textContent()).toContain("Deleted new.txt.");
    expect(existsSync(join(copy1, "new.txt"))).toBe(false);
    await review.getByRole("button", { name: "CLOSE" }).click();

    // Run 2: ship. A push the origin refuses keeps the commit; pressing again carries on.
    const hook = join(origin, "hooks", "pre-receive");
    writeFileSync(hook, `#!/bin/sh\necho refused by the test ${"because-".repeat(40)}end >&2\nexit 1\n`);
    chmodSync(hook, 0o755);
    await launch(page, repo, "Add the feature");
    await expect.poll(() => page.getByLabel("Result").textContent(), { timeout: 30_000 }).toContain("the feature");
    const copy2 = join(mv.folders.data, "morrowvane", "threads", sqlite(mv.folders.db, "SELECT id FROM agent_runs ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    writeFileSync(join(copy2, "mine.txt"), "my own note\n");
    await page.getByLabel("Result").getByRole("button", { name: "SHIP" }).click();
    const ship = page.getByRole("dialog", { name: "SHIP" });
    await expect.poll(() => ship.getByRole("checkbox", { name: "feature.txt" }).isChecked(), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => ship.getByLabel("COMMIT MESSAGE").inputValue()).not.toBe("");
    // The origin is the folder it is, ".git" and all, in the dialog and in the confirmation.
    expect(await ship.locator(".ag-facts").textContent()).toContain(`Remote ${origin}`);
    // The text boxes keep room to write in.
    for (const label of ["COMMIT MESSAGE", "PR BODY"]) expect((await ship.getByLabel(label).boundingBox())?.height ?? 0).toBeGreaterThan(40);
    // Without a name and e-mail the commit step says what to set.
    git(repo, "config", "--unset", "user.name");
    git(repo, "config", "--unset", "user.email");
    git(repo, "config", "user.useConfigOnly", "true");
    const push = ship.getByRole("button", { name: "COMMIT + PUSH", exact: true });
    await push.click();
    const confirm = page.getByRole("alertdialog", { name: "Confirm ship" });
    expect(await confirm.getByRole("heading").textContent()).toBe("Commit and push this?");
    expect(await confirm.textContent()).toContain(`push to ${origin}`);
    await confirm.getByRole("button", { name: "COMMIT + PUSH" }).click();
    const steps = ship.getByLabel("Ship steps");
    await expect.poll(() => steps.textContent(), { timeout: 30_000 }).toContain("✗ Committed");
    expect(await steps.textContent()).toContain("Git does not know who you are yet");
    expect(await steps.locator("pre").textContent()).toContain('git config --global user.name "Your Name"\ngit config --global user.email "you@example.com"');
    expect(await steps.textContent()).not.toContain("Author identity unknown");
    git(repo, "config", "user.name", "Test User");
    git(repo, "config", "user.email", "test@example.com");
    await push.click();
    await confirm.getByRole("button", { name: "COMMIT + PUSH" }).click();
    await expect.poll(() => steps.textContent(), { timeout: 30_000 }).toContain("✗ Pushed");
    expect(await steps.textContent()).toContain("✓ Committed");
    expect(await steps.textContent()).toContain("What worked is kept.");
    const branch = sqlite(mv.folders.db, "SELECT branch FROM threads ORDER BY rowid DESC LIMIT 1");
    expect(git(repo, "log", "--format=%s", "-1", branch)).toBe(await ship.getByLabel("COMMIT MESSAGE").inputValue().then((m) => m.split("\n")[0]));
    // Closed and opened again, the dialog still has the commit, the refusal at its top (wrapped,
    // not past its edge) and PUSH; the user's own file stays apart from the run's.
    await ship.getByRole("button", { name: "CLOSE" }).click();
    await page.getByLabel("Result").getByRole("button", { name: "SHIP" }).click();
    const pending = ship.getByLabel("Not pushed yet");
    await expect.poll(() => pending.textContent(), { timeout: 20_000 }).toContain("✗ Not pushed yet");
    expect(await pending.textContent()).toContain("refused by the test");
    const refusal = pending.locator(".ag-ship-refusal");
    expect(await refusal.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    expect(await ship.textContent()).not.toContain("No changed files found in this run.");
    expect(await ship.textContent()).toContain("Nothing left to commit: this run's changes are in commit");
    expect(await ship.locator(".ag-ship-files").first().getByRole("checkbox", { name: "mine.txt" }).count()).toBe(0);
    expect(await ship.locator(".ag-ship-files").last().getByRole("checkbox", { name: "mine.txt" }).isChecked()).toBe(false);
    rmSync(hook);
    await pending.getByRole("button", { name: "PUSH", exact: true }).click();
    expect(await confirm.getByRole("heading").textContent()).toBe("Push this commit?");
    await confirm.getByRole("button", { name: "PUSH", exact: true }).click();
    await expect.poll(() => steps.textContent(), { timeout: 30_000 }).toContain("✓ Pushed");
    await expect.poll(() => ship.getByLabel("Not pushed yet").count()).toBe(0);
    expect(await steps.textContent()).toContain("✓ Committed (already done)");
    expect(git(origin, "rev-parse", branch)).toBe(git(repo, "rev-parse", branch));
    // Once shipped: no note about what the run did not record, and an amend that names the remote.
    await expect.poll(() => ship.textContent()).toContain("Shipped: nothing of this run is left to commit.");
    expect(await ship.textContent()).not.toContain("did not record which files");
    expect(await ship.textContent()).not.toContain("No changed files found in this run.");
    const amend = ship.locator("label.check", { hasText: "Amend the last commit" });
    await expect.poll(() => amend.textContent()).toContain("Pushing then replaces it on the remote.");
    expect(await amend.textContent()).not.toContain("GitHub");
    await ship.getByRole("button", { name: "CLOSE" }).click();
    rmSync(join(copy2, "mine.txt"));
    await expect.poll(() => page.getByLabel("Result").locator(".ag-records").textContent()).toMatch(/^Shipped [0-9a-f]{8} on mv\/.* and pushed it\.$/);

    // The shipped copy is clean: REMOVE COPY removes it; the branch stays.
    await page.getByLabel("Result").getByRole("button", { name: "REMOVE COPY" }).click();
    await expect.poll(() => page.getByLabel("Result").locator(".ag-copy .chip").textContent()).toContain(" · copy removed");
    expect(git(repo, "branch", "--list", branch)).toContain(branch);

    // Run 3, in a repository without a remote: only COMMIT can be pressed; its dirty copy needs REMOVE ANYWAY.
    await project.selectOption(bare);
    await launch(page, bare, "Solo work");
    await expect.poll(() => page.getByLabel("Result").textContent(), { timeout: 30_000 }).toContain("solo");
    await page.getByLabel("Result").getByRole("button", { name: "SHIP" }).click();
    await expect.poll(() => ship.getByRole("checkbox", { name: "solo.txt" }).isChecked(), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => ship.getByRole("button", { name: "COMMIT", exact: true }).isEnabled()).toBe(true);
    for (const name of ["COMMIT + PUSH", "COMMIT + PUSH + OPEN PR"]) {
      const b = ship.getByRole("button", { name, exact: true });
      expect(await b.isDisabled()).toBe(true);
      expect(await b.getAttribute("title")).toBe("This repository has no remote named origin, so it cannot be pushed.");
    }
    await ship.getByRole("button", { name: "CLOSE" }).click();
    await page.getByLabel("Result").getByRole("button", { name: "REMOVE COPY" }).click();
    await page.getByLabel("Result").getByRole("button", { name: "REMOVE ANYWAY" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "CONFIRM: DELETE THE COPY AND ITS UNSHIPPED CHANGES" }).click();
    await expect.poll(() => page.getByLabel("Result").locator(".ag-copy .chip").textContent()).toContain(" · copy removed");
    await page.close();
  });

  it("follows up and resumes into new runs, replays a run to its first failure, and opens a 10k-event run", async () => {
    const project = join(mv.folders.root, "notes");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "a.txt"), "a\n");
    await standin.setScript(
      runtime([
        calls("read_file", { path: "missing.txt" }),
        said("DONE: looked around"),
        said("DONE: followed up"),
        { head_delay: 60, ...said("DONE: too late") },
        said("DONE: resumed it"),
      ]),
    );
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await openAgents(page, mv.program.url);
    await page.getByLabel("Project", { exact: true }).selectOption(project);
    await page.getByRole("radio", { name: /AUTO-APPROVE EDITS/ }).click();
    await launch(page, project, "Look for the missing file");
    const result = page.getByLabel("Result");
    await expect.poll(() => result.textContent(), { timeout: 30_000 }).toContain("looked around");

    // What the model was given, by group.
    await page.getByRole("button", { name: "CONTEXT" }).click();
    const context = page.getByRole("complementary", { name: "Context" });
    await expect.poll(() => context.textContent()).toMatch(/^≈ [\d,]+ tokens/);
    expect(await context.textContent()).toContain("SYSTEM PROMPT · ≈");
    expect(await context.textContent()).toContain("TOOLS · ≈");
    await page.getByRole("button", { name: "CONTEXT" }).click();

    // The recorder: it opens at the last step; FIRST FAILURE jumps to the failed read.
    await page.getByRole("button", { name: "▶ REPLAY" }).click();
    const recorder = page.getByLabel("Flight recorder");
    await expect.poll(() => recorder.locator(".ag-flight-stats").textContent(), { timeout: 20_000 }).toMatch(/step (\d+)\/\1/);
    await recorder.getByRole("button", { name: "⚑ FIRST FAILURE" }).click();
    await expect.poll(() => recorder.locator(".ag-flight-stats").textContent()).toContain("failed");
    const failedAt = await recorder.getByRole("slider", { name: "Step" }).inputValue();
    await page.keyboard.press("ArrowRight");
    expect(Number(await recorder.getByRole("slider", { name: "Step" }).inputValue())).toBe(Number(failedAt) + 1);
    await page.getByRole("button", { name: "■ LIVE" }).click();

    // A follow-up starts a new run and selects it.
    const sessions = await page.locator(".ag-session").count();
    const box = page.getByLabel("Follow-up");
    await box.fill("now say hi");
    await box.press("Enter");
    await expect.poll(() => page.locator(".ag-session").count(), { timeout: 20_000 }).toBe(sessions + 1);
    await expect.poll(() => page.locator(".ag-body").textContent(), { timeout: 30_000 }).toContain("followed up");
    expect(await page.locator(".ag-body").textContent()).toContain("now say hi");
    expect(await page.locator(".ag-session.on .ag-s-title").textContent()).toBe("Look for the missing file");
    expect(await page.locator(".ag-run-title").count()).toBe(1);

    // A stopped run resumes into a new one, which is selected.
    await launch(page, project, "Wait for the model");
    await page.getByRole("button", { name: "■ Stop" }).click();
    await expect.poll(() => page.getByLabel("Result").locator(".ag-result-head").textContent(), { timeout: 30_000 }).toBe("■ Stopped");
    // A stopped run may be worth keeping as an eval task.
    expect(await page.locator(".ag-run-head").getByRole("button", { name: "SAVE AS EVAL TASK" }).count()).toBe(1);
    const before = await page.locator(".ag-session").count();
    await page.locator(".ag-run-head").getByRole("button", { name: "↻ Resume" }).click();
    await expect.poll(() => page.locator(".ag-session").count(), { timeout: 20_000 }).toBe(before + 1);
    await expect.poll(() => page.locator(".ag-body").textContent(), { timeout: 30_000 }).toContain("resumed it");
    expect(await page.locator(".ag-session.on").textContent()).toContain("Wait for the model");

    // Two stored runs still working elsewhere: 10 000 events and 100.
    const source = sqlite(mv.folders.db, "SELECT id FROM agent_runs ORDER BY created_at LIMIT 1");
    const events = (run: string, n: number) => `
      WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < ${n - 1})
      INSERT INTO agent_events (run_id, seq, at, event)
      SELECT '${run}', i, strftime('%Y-%m-%dT%H:%M:%SZ', '2026-12-26 10:00:00', '+' || i || ' seconds'),
        CASE i % 5
          WHEN 0 THEN json_object('type', 'assistant_text', 'text', 'Step ' || i || '. Looking at the next file.')
          WHEN 1 THEN json_object('type', 'tool_call', 'call_id', 'c' || i, 'name', 'read_file', 'args', json_object('path', 'f' || i || '.ts'), 'summary', 'f' || i || '.ts')
          WHEN 2 THEN json_object('type', 'tool_result', 'call_id', 'c' || (i - 1), 'ok', json('true'), 'summary', 'read', 'output', 'text')
          WHEN 3 THEN json_object('type', 'tool_call', 'call_id', 'c' || i, 'name', 'write_file', 'args', json_object('path', 'f' || i || '.ts'), 'summary', 'f' || i || '.ts')
          ELSE json_object('type', 'tool_result', 'call_id', 'c' || (i - 1), 'ok', json('true'), 'summary', 'wrote', 'output', '')
        END
      FROM k;`;
    const stored = (run: string, title: string) => `
      INSERT INTO agent_runs (id, config, summary, state, resumed_from, created_at, updated_at, last_seq)
      SELECT '${run}', config, json_set(summary, '$.id', '${run}', '$.objective', '${title}', '$.state', 'running', '$.resumed_from', NULL, '$.resumed_into', NULL),
        'running', NULL, created_at, updated_at, -1 FROM agent_runs WHERE id = '${source}';`;
    sqlite(mv.folders.db, `${stored("bigrun", "Big run")}${events("bigrun", 10_000)}${stored("smallrun", "Small run")}${events("smallrun", 100)}`);

    // Opened by its address: the list reads it whole, then the view folds all of it once.
    await page.goto(new URL("/agents?id=bigrun", mv.program.url).href.replace(/#.*$/, ""));
    const body = page.locator(".ag-body");
    await expect.poll(() => body.textContent(), { timeout: 30_000 }).toContain("Step 9995. Looking at the next file.");
    const firstFold = await page.evaluate(
      () =>
        (performance.getEntriesByName("mv-timeline-fold") as PerformanceMeasure[]).find((m) => (m.detail as { folded: number }).folded === 10_000)?.duration ?? -1,
    );
    expect(firstFold).toBeGreaterThanOrEqual(0);
    // Drawn again after another run was shown: only the rows in view are made.
    await page.locator(".ag-session", { hasText: "Small run" }).locator(".ag-session-open").click();
    await expect.poll(() => page.locator(".ag-run-title").textContent()).toContain("Small run");
    const redraw = await page.evaluate(async () => {
      const row = [...document.querySelectorAll(".ag-session")].find((e) => e.textContent?.includes("Big run"));
      const t0 = performance.now();
      (row?.querySelector(".ag-session-open") as HTMLElement).click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector(".ag-body")?.textContent?.includes("Step 9995.")) break;
      }
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t0;
    });
    expect(await body.locator(".vr-row").count()).toBeLessThan(400);
    await body.evaluate((el) => (el.scrollTop = 0));
    await expect.poll(() => body.textContent()).toContain("Step 0. Looking at the next file.");
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await expect.poll(() => body.textContent()).toMatch(/Step (4\d{3}|5\d{3})\./);

    // Frame times while the view is scrolled by script, one scroll step per frame: 60 px steps (a
    // wheel; from the top again at the end), then leaps of 1/240 of the run (a dragged scroll
    // bar). Printed beside the same on the 100-event run, never asserted.
    const scrolled = (step: "wheel" | "leap") =>
      body.evaluate(async (el, step) => {
        const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
        const steps = 240;
        const end = el.scrollHeight - el.clientHeight;
        el.scrollTop = 0;
        await frame();
        let last = await frame();
        const deltas: number[] = [];
        for (let k = 1; k <= steps; k++) {
          el.scrollTop = step === "wheel" ? (k * 60) % end : (end * k) / steps;
          const t = await frame();
          deltas.push(t - last);
          last = t;
        }
        deltas.sort((a, b) => a - b);
        const at = (q: number) => deltas[Math.min(steps - 1, Math.floor(steps * q))] as number;
        const late = deltas.filter((d) => d > 20).length;
        return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, longest ${at(1).toFixed(1)} ms, ${late} over 20 ms`;
      }, step);
    const bigScroll = `60 px a frame ${await scrolled("wheel")}; 1/240 of the run a frame ${await scrolled("leap")}`;
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight));

    // One more event for the selected run: the refresh folds only that one.
    const appendCost = async (run: string, next: number) => {
      const costs: number[] = [];
      for (let k = 0; k < 5; k++) {
        const seq = next + k;
        sqlite(
          mv.folders.db,
          `INSERT INTO agent_events VALUES ('${run}', ${seq}, '2026-12-27T00:00:${String(k).padStart(2, "0")}Z', json_object('type', 'assistant_text', 'text', 'Appended ${seq}.'));`,
        );
        const cost = await eventually(
          () =>
            page.evaluate((events) => {
              const m = performance.getEntriesByName("mv-timeline-fold").at(-1) as PerformanceMeasure | undefined;
              const d = m?.detail as { events: number } | undefined;
              return d?.events === events ? m?.duration ?? null : null;
            }, seq + 1),
          (v) => v !== null,
          `the fold of event ${seq}`,
        );
        costs.push(cost as number);
      }
      return costs.sort((a, b) => a - b)[2] as number;
    };
    const bigCost = await appendCost("bigrun", 10_000);
    await expect.poll(() => body.textContent(), { timeout: 20_000 }).toContain("Appended 10004.");
    await page.locator(".ag-session", { hasText: "Small run" }).locator(".ag-session-open").click();
    await expect.poll(() => page.locator(".ag-run-title").textContent()).toContain("Small run");
    const smallCost = await appendCost("smallrun", 100);
    await expect.poll(() => body.textContent(), { timeout: 20_000 }).toContain("Appended 104.");
    const smallScroll = `60 px a frame ${await scrolled("wheel")}; 1/240 of the run a frame ${await scrolled("leap")}`;
    console.log(`scroll frame figures (240 frames each): 10k-event run: ${bigScroll}. 100-event run: ${smallScroll}`);
    console.log(`timeline figures: first fold of a 10k-event run ${firstFold.toFixed(1)} ms, drawing it again ${redraw.toFixed(1)} ms; fold per appended event ${bigCost.toFixed(3)} ms at 10k, ${smallCost.toFixed(3)} ms at 100`);
    sqlite(mv.folders.db, "UPDATE agent_runs SET state = 'done' WHERE id IN ('bigrun', 'smallrun')");
    await page.close();
  });
});
