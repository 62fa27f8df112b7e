import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { forgetMetaForTests } from "../../ui/modelPicker";
import { ArenaPage } from "./ArenaPage";
import { type AgentArenaRecord, type AgentContender, agentArena, canAccept, defaultArenaModel } from "./agentArena";

let unmount = () => {};
afterEach(() => unmount());

const contender = (n: number, over: Partial<AgentContender> = {}): AgentContender => ({
  n,
  harness: "wren",
  model: "qwen3",
  local: true,
  status: "done",
  run_id: `run-${n}`,
  duration_ms: 65000,
  steps: 3,
  input_tokens: 30,
  output_tokens: 12,
  cost: null,
  cost_partial: false,
  stage: "verified",
  verify: null,
  diff_stats: { files: 1, added: 2, removed: 1, per_file: [{ path: "a.txt", added: 2, removed: 1 }] },
  patch_truncated: false,
  nested_repos: [],
  filtered_paths: [],
  error: null,
  ...over,
});

const record = (over: Partial<AgentArenaRecord> = {}): AgentArenaRecord => ({
  id: "11111111-2222-4333-8444-555555555555",
  project_root: "/home/u/proj",
  objective: "Add a greeting",
  verify: "make test",
  base_commit: "b",
  head_at_start: "h",
  dirty_at_start: false,
  created_at: "2026-12-26T10:00:00Z",
  state: "running",
  accepted: null,
  cleanup_error: null,
  contenders: [contender(1), contender(2)],
  ...over,
});

const local = (id: string) => ({ id, label: id, source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null });

function openAgents(host: HTMLElement) {
  return click(button(host, "AGENTS"));
}

describe("agent arena", () => {
  it("runs an arena, shows its diff, and accepts one contender after the question", async () => {
    let list: AgentArenaRecord[] = [];
    const done = record({
      state: "done",
      contenders: [
        contender(1, { verify: { ok: true, exit: 0, output_tail: "ok" } }),
        contender(2, { status: "failed", diff_stats: { files: 0, added: 0, removed: 0, per_file: [] }, verify: { ok: false, exit: 2, output_tail: "" }, error: "it broke" }),
      ],
    });
    const sent = fakeBackEnd({
      list_projects: () => [{ id: "p", name: "proj", path: "/home/u/proj", added_at: "" }],
      list_all_models: () => [local("qwen3")],
      model_details: () => ({ capabilities: ["completion"] }),
      arena_log: () => [],
      agent_harnesses: () => [{ harness: "claude", installed: false }],
      agent_arena_list: () => list,
      agent_arena_start: ({ onEvent }, emit) => {
        emit(onEvent, { type: "update", arena: record() });
        emit(onEvent, { type: "update", arena: done });
        emit(onEvent, { type: "finished", arena: done });
        list = [done];
        return done.id;
      },
      agent_arena_diff: () => "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-two\n+hello\n",
      agent_arena_accept: ({ id, n }) => ({ ...done, id: id as string, state: "accepted", accepted: n as number }),
    });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await openAgents(r.host);
    await settle(40);
    expect(agentArena.get().rows.map((x) => x.model)).toEqual(["qwen3", "qwen3"]);
    expect(r.host.textContent).toContain("Every approval is granted automatically there.");
    expect(r.host.textContent).toContain("Local models run one after another; ");
    agentArena.patch({ objective: "  Add a greeting  ", verify: " make test " });
    await settle(10);
    await click(button(r.host, "▶ RUN"));
    await settle(40);
    const start = sent.find((m) => m.cmd === "agent_arena_start");
    expect(start?.args.req).toEqual({
      project_path: "/home/u/proj",
      objective: "Add a greeting",
      verify: "make test",
      timeout_min: 20,
      contenders: [
        { harness: "wren", model: "qwen3" },
        { harness: "wren", model: "qwen3" },
      ],
    });
    expect(agentArena.get().active).toBe("");
    const text = r.host.textContent ?? "";
    expect(text).toContain("DIFF · 1 file +2 −1");
    expect(text).toContain("1m 05s · 3 steps · 42 tokens · —");
    expect(text).toContain("VERIFY ✓ passed (exit 0)");
    expect(text).toContain("VERIFY ✗ failed (exit 2)(no output)");
    expect(text).toContain("Undecided: the worktrees stay until you accept one or discard all.");
    // Contender 2 changed nothing: its ACCEPT is off.
    const accepts = [...r.host.querySelectorAll("button")].filter((b) => b.textContent === "ACCEPT");
    expect(accepts.map((b) => b.disabled)).toEqual([false, true]);

    await click([...r.host.querySelectorAll("button")].find((b) => b.textContent === "▸ DIFF")!);
    await settle(20);
    expect(r.host.querySelector(".arena-diff .mint")?.textContent).toBe("+hello");
    expect(sent.filter((m) => m.cmd === "agent_arena_diff")[0]?.args).toEqual({ id: done.id, n: 1 });

    await click(accepts[0]!);
    await settle(10);
    expect(document.body.textContent).toContain("Apply contender #1's changes?");
    await click([...document.querySelectorAll(".dialog button")].find((b) => b.textContent === "ACCEPT") as HTMLButtonElement);
    await settle(20);
    expect(sent.find((m) => m.cmd === "agent_arena_accept")?.args).toEqual({ id: done.id, n: 1 });
    expect(r.host.textContent).toContain("Contender #1 was applied to /home/u/proj. The worktrees were removed.");
    expect(r.host.textContent).toContain("ACCEPTED");
    expect(button(r.host, "SHIP")).toBeTruthy();
  });

  it("offers no accept for a cut, nested or filtered patch, and limits the rows to two or three", () => {
    const a = record({ state: "stopped" });
    expect(canAccept(a, contender(1), false)).toBe(true);
    expect(canAccept(a, contender(1, { patch_truncated: true }), false)).toBe(false);
    expect(canAccept(a, contender(1, { nested_repos: ["x"] }), false)).toBe(false);
    expect(canAccept(a, contender(1, { filtered_paths: ["x.psd"] }), false)).toBe(false);
    expect(canAccept(a, contender(1, { status: "error" }), false)).toBe(false);
    expect(canAccept(a, contender(1), true)).toBe(false);
    expect(canAccept({ ...a, state: "running" }, contender(1), false)).toBe(false);
  });

  it("discards all after its question and shows a cleanup error", async () => {
    const stopped = record({ state: "stopped", cleanup_error: null });
    fakeBackEnd({
      list_projects: () => [],
      list_all_models: () => [],
      arena_log: () => [],
      agent_harnesses: () => [],
      agent_arena_list: () => [stopped],
      agent_arena_discard: () => ({ ...stopped, state: "discarded", cleanup_error: "busy folder" }),
    });
    agentArena.patch({ list: [], viewed: "", active: "", rows: [{ harness: "wren", model: "" }, { harness: "wren", model: "" }, { harness: "wren", model: "" }] });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await settle(40);
    expect(r.host.textContent).toContain("no projects (add one on the Projects page)");
    expect(r.host.textContent).not.toContain("+ CONTENDER");
    expect(r.host.textContent).toContain("PAST ARENAS · 1");
    await click(button(r.host, "DISCARD ALL"));
    await settle(10);
    await click([...document.querySelectorAll(".dialog button")].find((b) => b.textContent === "DISCARD ALL") as HTMLButtonElement);
    await settle(20);
    expect(r.host.textContent).toContain("Discarded. The worktrees were removed; this record is kept.");
    expect(r.host.textContent).toContain("A worktree could not be removed (busy folder). It is retried when the app starts.");
  });

  it.each([
    // [mode, autopilot pick, models, start model]
    ["local", "b:1", ["a:1", "b:1", "llama3.2:3b"], "b:1"],
    ["best", "p::cloud-x", ["a:1", "p::cloud-x"], "p::cloud-x"],
    // A pick that is not among the models, or no pick, falls back.
    ["economy", "gone:1", ["a:1", "llama3.2:3b"], "llama3.2:3b"],
    ["free", null, ["a:1", "llama3.2:3b"], "llama3.2:3b"],
    // Manual ignores the autopilot.
    ["manual", "b:1", ["a:1", "b:1", "llama3.2:3b"], "llama3.2:3b"],
    ["manual", null, ["p::cloud-x", "a:1", "b:1"], "a:1"],
    ["manual", null, ["p::cloud-x", "p::cloud-y"], "p::cloud-x"],
    ["local", null, [], ""],
  ] as const)("in %s mode with pick %s over %j starts on %s", (mode, pick, ids, want) => {
    const models = ids.map((id) => ({ id, cloud: id.includes("::") }));
    expect(defaultArenaModel(models, mode, pick)).toBe(want);
  });

  it("starts the rows on the autopilot's agent pick, picks through the shared picker, and fills a card's meter to its stage", async () => {
    forgetMetaForTests();
    // A stopped arena, so the form stays open beside it.
    const stopped = record({
      state: "stopped",
      contenders: [contender(1, { status: "stopped", stage: "changed" }), contender(2, { status: "stopped", stage: "planned" })],
    });
    const sent = fakeBackEnd({
      list_projects: () => [{ id: "p", name: "proj", path: "/home/u/proj", added_at: "" }],
      list_all_models: () => [local("a:1"), local("b:1"), local("llama3.2:3b")],
      model_details: () => ({ capabilities: ["completion", "tools"] }),
      arena_log: () => [],
      agent_harnesses: () => [],
      get_setting: ({ key }) => (key === "autopilot_mode" ? "local" : null),
      autopilot_pick: () => ({ model: "b:1", reason: "best grade", source: "lab" }),
      usage_prices: () => [],
      lab_snapshot: () => ({ results: {} }),
      list_providers: () => [],
      agent_arena_list: () => [stopped],
    });
    agentArena.patch({ list: [], viewed: "", active: "", rows: [{ harness: "wren", model: "" }, { harness: "wren", model: "" }] });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await settle(40);
    expect(sent.find((m) => m.cmd === "autopilot_pick")?.args).toEqual({ task: "agent" });
    expect(agentArena.get().rows.map((x) => x.model)).toEqual(["b:1", "b:1"]);
    // Each built-in row's model is the shared picker, labelled by its place.
    const pickers = [...r.host.querySelectorAll(".arena-pick .model-select")];
    expect(pickers.map((p) => p.querySelector(".label")?.textContent)).toEqual(["Model 1", "Model 2"]);
    expect(pickers[1]?.querySelector(".ms-text")?.textContent).toBe("b:1");
    await click(pickers[0]?.querySelector(".ms-trigger"));
    const row = [...r.host.querySelectorAll(".ms-row")].find((x) => x.querySelector(".ms-name")?.textContent === "a:1");
    await click(row);
    expect(agentArena.get().rows.map((x) => x.model)).toEqual(["a:1", "b:1"]);
    // A third row starts on the default, not the last row's model.
    agentArena.patch({ rows: [{ harness: "wren", model: "a:1" }, { harness: "wren", model: "a:1" }] });
    await settle(5);
    await click(button(r.host, "+ CONTENDER"));
    expect(agentArena.get().rows.map((x) => x.model)).toEqual(["a:1", "a:1", "b:1"]);

    const meters = [...r.host.querySelectorAll('.arena-card [aria-label="Reality meter"]')];
    const filled = (m: Element | undefined) => [...(m?.querySelectorAll("span") ?? [])].map((p) => p.getAttribute("data-filled") === "true");
    expect(filled(meters[0])).toEqual([true, true, false, false, false]);
    expect(filled(meters[1])).toEqual([true, false, false, false, false]);
    expect(meters[0]?.textContent).toBe("■ PLANNED ■ CHANGED □ BUILT □ TESTED □ VERIFIED ");
  });

  it("asks the autopilot nothing when it is manual", async () => {
    const sent = fakeBackEnd({
      list_projects: () => [],
      list_all_models: () => [local("a:1"), local("llama3.2:3b")],
      model_details: () => ({ capabilities: ["completion"] }),
      arena_log: () => [],
      agent_harnesses: () => [],
      get_setting: ({ key }) => (key === "autopilot_mode" ? "manual" : null),
      agent_arena_list: () => [],
    });
    agentArena.patch({ list: [], viewed: "", active: "", rows: [{ harness: "wren", model: "" }, { harness: "wren", model: "" }] });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await settle(40);
    expect(sent.some((m) => m.cmd === "autopilot_pick")).toBe(false);
    expect(agentArena.get().rows.map((x) => x.model)).toEqual(["llama3.2:3b", "llama3.2:3b"]);
  });
});
