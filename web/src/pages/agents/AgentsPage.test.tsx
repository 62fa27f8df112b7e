import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { agentSessions, type AgentSessionSummary } from "../../client/agents";
import { fakeBackEnd, type Sent } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { AgentsPage } from "./AgentsPage";

let unmount = () => {};
afterEach(() => {
  unmount();
  agentSessions.set({ sessions: {}, error: "" });
  localStorage.clear();
});
beforeEach(() => localStorage.clear());

const PROJECT = "/home/u/shop";
const summary = (id: string, state: string, started: string, extra: Partial<AgentSessionSummary> = {}): AgentSessionSummary => ({
  id,
  objective: `Task ${id}`,
  model: "qwen3:8b",
  project_path: PROJECT,
  access: "ask",
  state,
  steps: 2,
  tool_calls: 1,
  started_at: started,
  last_action: null,
  harness: "wren",
  resumed_from: null,
  stage: "planned",
  ...extra,
});

function backEnd(runs: AgentSessionSummary[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}): Sent[] {
  return fakeBackEnd({
    list_projects: () => [{ id: "p1", name: "shop", path: PROJECT, added_at: "" }],
    list_all_models: () => [
      { id: "qwen3:8b", label: "qwen3:8b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
      { id: "tiny:1b", label: "tiny:1b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
    ],
    model_details: ({ name }) => ({ capabilities: name === "qwen3:8b" ? ["tools"] : [], context_length: null, license: null }),
    get_setting: () => null,
    agent_harnesses: () => [
      { harness: "wren", installed: true },
      { harness: "codex", installed: true },
    ],
    thread_probe: () => ({ allowed: true, dirty: false, reason: null }),
    thread_info: () => null,
    agent_list: () => runs,
    agent_get: ({ id }) => ({ summary: runs.find((r) => r.id === id), events: [{ at: "2026-01-01T00:00:09Z", event: { type: "status", state: "done" } }], changed_files: [], meter: null }),
    usage_by_ref: () => ({}),
    approvals_list: () => [],
    ship_is_repo: () => false,
    ship_records: () => [],
    ...extra,
  });
}

const radio = (host: HTMLElement, name: RegExp) => [...host.querySelectorAll("[role=radio]")].find((b) => name.test(b.textContent ?? "")) as HTMLElement;
const checkbox = (host: HTMLElement, name: RegExp) =>
  [...host.querySelectorAll("label.check")].find((l) => name.test(l.textContent ?? ""))?.querySelector("input") as HTMLInputElement;

async function typeObjective(host: HTMLElement, text: string) {
  const box = host.querySelector("textarea.ag-objective") as HTMLTextAreaElement;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    set?.call(box, text);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("agents page", () => {
  it("launches with the form's config: own branch on for a clean folder, the tool-capable model, ask", async () => {
    const sent = backEnd([], { agent_start: () => "run-1" });
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(r.host.textContent).toContain("Launch an agent or pick a session to see what it did.");
    expect(checkbox(r.host, /OWN BRANCH/).checked).toBe(true);
    await typeObjective(r.host, "  Add a footer  ");
    await click(button(r.host, "▶ Launch"));
    const config = sent.find((m) => m.cmd === "agent_start")?.args.config as Record<string, unknown>;
    expect(config).toMatchObject({ project_path: PROJECT, model: "qwen3:8b", objective: "Add a footer", access: "ask", harness: "wren", own_branch: true, web: false, think: false, image_model: null });
  });

  it("shows OWN BRANCH off and says why when git is missing, and hides it for a folder that is no repository", async () => {
    for (const [reason, shown] of [
      ["git is not installed (or is not on the PATH).", true],
      ["OWN BRANCH needs a git repository.", false],
    ] as const) {
      backEnd([], { thread_probe: () => ({ allowed: false, dirty: false, reason }) });
      const r = await renderAt(<AgentsPage />);
      await settle(50);
      const own = [...r.host.querySelectorAll("label.check")].find((l) => l.textContent?.includes("OWN BRANCH"));
      expect(!!own, reason).toBe(shown);
      if (own) {
        expect(own.textContent).toContain("Needs git, which is not installed.");
        expect((own.querySelector("input") as HTMLInputElement).disabled).toBe(true);
      }
      r.unmount();
    }
  });

  it("says where to go for a saved folder that is gone", async () => {
    backEnd([], { list_projects: () => [{ id: "p1", name: "shop", path: PROJECT, added_at: "", found: false }] });
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(r.host.querySelector(".ag-launch [role=status]")?.textContent).toBe(
      `Folder not found: ${PROJECT} was moved or deleted. Locate it or remove it on the Projects page.`,
    );
  });

  it("offers the indexed collections and the image models, and sends what was picked", async () => {
    const sent = backEnd([], {
      agent_start: () => "run-1",
      skills_list: () => ({ skills: [{ id: "/s/a", name: "alpha", description: "Does a", dir: "/s/a", source: "Claude Code" }], include_claude: true, wren_dir: "", claude_dir: "" }),
      mcp_list: () => [],
      library_list_collections: () => [
        { id: "c1", name: "Empty", chunks: 0, files: 0 },
        { id: "c2", name: "Manuals", chunks: 40, files: 3 },
        { id: "c3", name: "Notes", chunks: 8, files: 1 },
      ],
      image_models: () => [{ id: "forge::sd", model: "sd", label: "SD 1.5", provider_id: "forge", provider_name: "Forge", supports_edit: false, aspect_ratios: [], local: true }],
    });
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(r.host.textContent).toContain("1 of 1 offered");
    expect(r.host.textContent).toContain("No MCP server is enabled yet.");
    await click(checkbox(r.host, /Let the agent search my documents/));
    const picks = [...r.host.querySelectorAll("label.check")].map((l) => l.textContent);
    expect(picks).toEqual(expect.arrayContaining(["Manuals 3 files", "Notes 1 file"]));
    expect(picks.some((t) => t?.startsWith("Empty"))).toBe(false);
    expect(r.host.textContent).toContain("all 2 indexed collections");
    expect(r.host.textContent).toContain("Passages stay on this machine with a local model.");
    await click(checkbox(r.host, /^Manuals/));
    expect(r.host.textContent).toContain("1 of 2 collections");
    const images = r.host.querySelector("select[id$='-img']") as HTMLSelectElement;
    expect([...images.querySelectorAll("optgroup")].map((g) => g.label)).toEqual(["LOCAL · FORGE"]);
    expect(images.options[0]?.textContent).toBe("None (agent cannot generate images)");
    await act(async () => {
      images.value = "forge::sd";
      images.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(r.host.textContent).toContain("Runs on this computer (Forge). Image prompts the agent writes stay here. Each image waits for your OK.");
    await typeObjective(r.host, "Draw a logo");
    await click(button(r.host, "▶ Launch"));
    const config = sent.find((m) => m.cmd === "agent_start")?.args.config as Record<string, unknown>;
    expect(config).toMatchObject({ skills: ["alpha"], library: { collections: ["c2"] }, image_model: "forge::sd", mcp: false, claude_setup: false });
  });

  it("keeps a stored own-branch choice of off, and a model without tools blocks the launch", async () => {
    localStorage.setItem(`mv.ownbranch.${PROJECT}`, "0");
    backEnd([]);
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(checkbox(r.host, /OWN BRANCH/).checked).toBe(false);
    const select = r.host.querySelector("select[id$='-m']") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["✓ qwen3:8b", "  tiny:1b (no tools)"]);
    await act(async () => {
      select.value = "tiny:1b";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await typeObjective(r.host, "Add a footer");
    expect(r.host.textContent).toContain("This model can't call tools, so it can't drive an agent. Pick one marked ✓.");
    expect(button(r.host, "▶ Launch")?.disabled).toBe(true);
  });

  it("turns ask into auto for a harness that cannot ask, and keeps auto on the way back", async () => {
    backEnd([]);
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(radio(r.host, /ASK BEFORE CHANGES/).getAttribute("aria-checked")).toBe("true");
    expect(radio(r.host, /CLAUDE CODE/).hasAttribute("disabled")).toBe(true);
    await click(radio(r.host, /^\( \) CODEX/));
    expect(radio(r.host, /AUTO-APPROVE EDITS/).getAttribute("aria-checked")).toBe("true");
    expect(r.host.textContent).toContain("Codex workspace-write sandbox.");
    expect(r.host.querySelector("label[for$='-m']")?.textContent).toBe("Model (local Ollama)");
    await click(radio(r.host, /MORROWVANE/));
    expect(radio(r.host, /AUTO-APPROVE EDITS/).getAttribute("aria-checked")).toBe("true");
  });

  it("translates a launch failure, and lets it go once another run opens", async () => {
    backEnd([summary("a", "done", "2026-01-01T00:00:00Z"), summary("b", "done", "2026-01-02T00:00:00Z")], {
      agent_start: () => {
        throw new Error("error sending request: connection refused");
      },
    });
    const r = await renderAt(<AgentsPage />, "/?id=a");
    unmount = r.unmount;
    await settle(50);
    await typeObjective(r.host, "Add a footer");
    await click(button(r.host, "▶ Launch"));
    expect(r.host.querySelector("[role=alert]")?.textContent).toBe(
      "Couldn't reach Ollama. Open Ollama (or start it from Setup), then press Launch again. (error sending request: connection refused)",
    );
    const other = [...r.host.querySelectorAll<HTMLButtonElement>(".ag-session-open")].find((e) => e.textContent?.includes("Task b"));
    await click(other as HTMLButtonElement);
    expect(r.host.querySelector(".ag-run-title")?.textContent).toContain("Task b");
    expect(r.host.querySelector("[role=alert]")).toBeNull();
  });

  it("selects the run named in the address, and clears finished runs with a count", async () => {
    let runs = [summary("old", "done", "2026-01-01T00:00:00Z"), summary("new", "failed", "2026-01-02T00:00:00Z"), summary("kept", "stopped", "2026-01-03T00:00:00Z")];
    const sent = backEnd(runs, {
      agent_list: () => runs,
      agent_clear_finished: () => {
        runs = runs.filter((x) => x.id === "kept");
        return { deleted: 2, skipped: [{ id: "kept", reason: "copy" }] };
      },
    });
    const r = await renderAt(<AgentsPage />, "/?id=old");
    unmount = r.unmount;
    await settle(50);
    expect(r.host.querySelector(".ag-run-title")?.textContent).toContain("Task old");
    await click(button(r.host, "CLEAR FINISHED"));
    const dialog = document.querySelector("[role=alertdialog]") as HTMLElement;
    expect(dialog.textContent).toContain("Delete 3 finished runs? Running ones stay. Project files aren't touched.");
    await click(button(dialog, "DELETE 3"));
    expect(sent.find((m) => m.cmd === "agent_clear_finished")?.args).toEqual({ projectPath: null, ids: [] });
    expect(r.host.textContent).toContain("Deleted 2. Kept 1 (have working copies).");
    // The selected run went: the newest left is selected.
    expect(r.host.querySelector(".ag-run-title")?.textContent).toContain("Task kept");
  });

  it("says why git could not tell whether a finished run's folder is a repository", async () => {
    const runs = [summary("a", "done", "2026-01-01T00:00:00Z")];
    backEnd(runs, {
      ship_is_repo: () => {
        throw new Error("Could not run git: Resource temporarily unavailable (os error 11)");
      },
    });
    const r = await renderAt(<AgentsPage />, "/?id=a");
    unmount = r.unmount;
    await settle(50);
    expect(r.host.textContent).toContain("Could not run git: Resource temporarily unavailable (os error 11)");
    expect(r.host.textContent).not.toContain("not a git repository");
  });

  it("sends a follow-up without harness and model when the run keeps its own", async () => {
    const runs = [summary("a", "done", "2026-01-01T00:00:00Z")];
    const sent = backEnd(runs, { agent_follow_up: () => "b" });
    const r = await renderAt(<AgentsPage />, "/?id=a");
    unmount = r.unmount;
    await settle(50);
    const box = r.host.querySelector("textarea[aria-label='Follow-up']") as HTMLTextAreaElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(box, "make it glow");
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button(r.host, "SEND ↵"));
    expect(sent.find((m) => m.cmd === "agent_follow_up")?.args).toEqual({ id: "a", instruction: "make it glow", access: null, harness: null, model: null });
  });

  it.each([
    ["manual", false],
    ["best", true],
  ])("asks the autopilot for a pick unless its mode is manual (%s)", async (mode, asked) => {
    const sent = backEnd([], {
      get_setting: ({ key }) => (key === "autopilot_mode" ? mode : null),
      autopilot_pick: () => ({ model: "qwen3:8b", reason: "the best local agent model" }),
      agent_start: () => "run-1",
    });
    const r = await renderAt(<AgentsPage />);
    unmount = r.unmount;
    await settle(50);
    expect(sent.some((m) => m.cmd === "autopilot_pick")).toBe(asked);
    const select = r.host.querySelector("select[id$='-m']") as HTMLSelectElement;
    expect(select.options[select.selectedIndex]?.textContent).toBe(asked ? "AUTO · qwen3:8b" : "✓ qwen3:8b");
    await typeObjective(r.host, "Add a footer");
    await click(button(r.host, "▶ Launch"));
    // The pick stands: the model is left to the back end's own choice.
    expect((sent.find((m) => m.cmd === "agent_start")?.args.config as { model: string }).model).toBe(asked ? "" : "qwen3:8b");
  });

  it("offers Antigravity in the log of a Gemini run whose account Google moved, and switches the form to it", async () => {
    const runs = [summary("g", "failed", "2026-01-01T00:00:00Z", { harness: "gemini", model: "" })];
    localStorage.setItem("mv.agents.view", JSON.stringify({ g: "detailed" }));
    backEnd(runs, {
      agent_harnesses: () => [
        { harness: "wren", installed: true },
        { harness: "gemini", installed: true },
        { harness: "antigravity", installed: true },
      ],
      agent_get: () => ({
        summary: runs[0],
        events: [{ at: "2026-01-01T00:00:01Z", event: { type: "error", message: "IneligibleTier: this account cannot use the CLI" } }],
        changed_files: [],
        meter: null,
      }),
    });
    const r = await renderAt(<AgentsPage />, "/?id=g");
    unmount = r.unmount;
    await settle(50);
    expect(r.host.querySelector(".ag-body")?.textContent).toContain(
      "Google moved this account off the Gemini CLI. Antigravity is its replacement and is installed here.",
    );
    await click(button(r.host, "USE ANTIGRAVITY"));
    expect(radio(r.host, /ANTIGRAVITY/).getAttribute("aria-checked")).toBe("true");
    expect(r.host.textContent).toContain("Antigravity only runs on its own signed-in account.");
  });

  it("marks a harness with a sign-in problem; a moved gemini account points to what else is installed", async () => {
    for (const [others, advice] of [
      [[{ harness: "antigravity", installed: true }], "Try Antigravity instead."],
      [[], "Use Claude Code or Codex instead."],
    ] as const) {
      localStorage.setItem("morrowvane.harnessProblems", JSON.stringify({ gemini: "moved" }));
      backEnd([], {
        agent_harnesses: () => [{ harness: "wren", installed: true }, { harness: "gemini", installed: true }, { harness: "codex", installed: true }, ...others],
      });
      const r = await renderAt(<AgentsPage />);
      await settle(50);
      const gemini = radio(r.host, /GEMINI CLI/);
      expect(gemini.textContent).toContain("! Sign-in problem");
      expect(gemini.textContent).toContain(`Google moved this account off the Gemini CLI, so its last run was refused. ${advice}`);
      expect(radio(r.host, /^\( \) CODEX/).textContent).toContain("✓ ready");
      expect(radio(r.host, /CURSOR/).textContent).toContain("✗ not installed");
      r.unmount();
    }
  });
});
