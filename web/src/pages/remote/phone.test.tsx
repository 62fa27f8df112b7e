import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { agentSessions } from "../../client/agents";
import { useTransportForTests } from "../../client/index";
import { PhoneApi } from "../../client/phone";
import { approvalsFeed } from "../../client/stores";
import { fakeBackEnd, type Emit } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { AgentsTab, ApproveTab, ChatTab, HomeTab, useLatestShot } from "./PhoneTabs";
import {
  approvalsBanner,
  approvalTitle,
  clearQuestion,
  clearResult,
  costText,
  cutDetail,
  foldChat,
  harnessOptions,
  history,
  keptHarness,
  phoneMayChange,
  phoneNoChangeNote,
  providerOf,
} from "./phoneModel";

let unmount = () => {};
beforeEach(() => {
  localStorage.clear();
  agentSessions.set({ sessions: {}, error: "" });
  approvalsFeed.set({ items: [], error: "" });
  // Phone view: the page stands on /remote.
  window.history.replaceState(null, "", "/remote");
});
afterEach(() => {
  unmount();
  unmount = () => {};
  window.history.replaceState(null, "", "/");
});

async function type(el: Element | null, value: string) {
  const box = el as HTMLTextAreaElement | HTMLInputElement;
  const proto = box instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("phone texts", () => {
  it.each([
    [0, 0, "$0"],
    [0, 3, "≈$0"],
    [0.0042, 0, "$0.0042"],
    [0.01, 0, "$0.01"],
    [1.5, 2, "≈$1.50"],
    [null, 0, "$0"],
  ])("today's cost %s with %s estimated reads %s", (cost, estimated, want) => {
    expect(costText(cost, estimated)).toBe(want);
  });

  it("counts, titles and cuts", () => {
    expect(approvalsBanner(1)).toBe("✋ 1 APPROVAL WAITING · REVIEW →");
    expect(approvalsBanner(3)).toBe("✋ 3 APPROVALS WAITING · REVIEW →");
    expect(clearQuestion(1)).toBe("Delete 1 finished run? Running ones stay. Project files aren't touched.");
    expect(clearQuestion(2)).toMatch(/^Delete 2 finished runs\?/);
    expect(clearResult({ deleted: 3, skipped: 0 })).toBe("Deleted 3.");
    expect(clearResult({ deleted: 1, skipped: 2 })).toBe("Deleted 1. Kept 2 (have working copies).");
    expect(approvalTitle({ id: "a", kind: "agent", source: "s", tool: "write_file" })).toBe("write_file");
    expect(approvalTitle({ id: "a", kind: "gate", source: "s" })).toBe("HUMAN GATE");
    expect(approvalTitle({ id: "a", kind: "shell", source: "s" })).toBe("SHELL");
    // Characters, not UTF-16 halves: an emoji at the cut is kept whole.
    const long = `${"x".repeat(1999)}😀tail`;
    expect(cutDetail(long)).toBe(`${"x".repeat(1999)}😀…`);
    expect(cutDetail("short")).toBe("short");
  });

  it("keeps a harness only while it can run, and lists the installed ones", () => {
    const known = [
      { harness: "wren", installed: true },
      { harness: "claude", installed: false },
      { harness: "cursor", installed: true },
      { harness: "codex", installed: true, experimental: true },
    ];
    expect(keptHarness("claude", known)).toBe("wren");
    expect(keptHarness("cursor", known)).toBe("cursor");
    expect(keptHarness(null, known)).toBe("wren");
    expect(harnessOptions(known)).toEqual([
      { id: "wren", label: "Morrowvane" },
      { id: "cursor", label: "Cursor (experimental)" },
      { id: "codex", label: "Codex (experimental)" },
    ]);
    expect(harnessOptions([])).toEqual([{ id: "wren", label: "Morrowvane" }]);
  });

  it("folds chat events and leaves failed messages out of the next send", () => {
    const a = { role: "assistant" as const, content: "", error: false };
    const partial = foldChat(foldChat(a, { type: "token", text: "Hel" }), { type: "token", text: "lo" });
    expect(partial.content).toBe("Hello");
    expect(foldChat(partial, { type: "error", message: "gone" })).toEqual({ role: "assistant", content: "Hello", error: true });
    expect(foldChat(a, { type: "error", message: "gone" })).toEqual({ role: "assistant", content: "gone", error: true });
    expect(
      history(
        [
          { role: "user", content: "one", error: false },
          { role: "assistant", content: "boom", error: true },
        ],
        "two",
      ),
    ).toEqual([
      { role: "user", content: "one" },
      { role: "user", content: "two" },
    ]);
    const models = [{ id: "oa::gpt", label: "gpt", source: "cloud" as const, provider_id: "oa", provider_name: "OpenAI", context_length: null }];
    expect(providerOf("oa::gpt", models)).toBe("OpenAI");
    expect(providerOf("xx::y", models)).toBe("the provider");
  });

  it.each([
    ["auto", "claude", true],
    ["ask", "wren", true],
    ["ask", "claude", false],
    ["read_only", "wren", false],
  ])("the computer's %s lets a %s follow-up change files: %s", (access, harness, want) => {
    expect(phoneMayChange(access, harness)).toBe(want);
  });

  it("says why the phone cannot widen a run", () => {
    expect(phoneNoChangeNote("ask", "claude")).toBe(
      "The phone cannot let it change files: Settings → Agent defaults on the computer is Ask before changes, and this harness cannot ask first. Change that on the computer, or ask for something that only looks.",
    );
    expect(phoneNoChangeNote("read_only", "wren")).toMatch(/computer is Read only\. Change that/);
  });
});

const models = [
  { id: "qwen3:8b", label: "qwen3:8b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
  { id: "oa::gpt", label: "gpt", source: "cloud", provider_id: "oa", provider_name: "OpenAI", context_length: null },
];

describe("phone chat", () => {
  it("streams an answer, keeps text an error arrives after, and leaves the failure out of the next send", async () => {
    localStorage.setItem("mv.remote.model", "oa::gpt");
    let turn = 0;
    const sent = fakeBackEnd({
      list_all_models: () => models,
      get_setting: () => null,
      chat_send: (a, emit: Emit) => {
        turn += 1;
        if (turn === 1) {
          emit(a.onEvent, { type: "token", text: "Half" });
          emit(a.onEvent, { type: "error", message: "The model stopped." });
        } else {
          emit(a.onEvent, { type: "token", text: "Fine." });
        }
        return null;
      },
    });
    const r = await renderAt(<ChatTab />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("Cloud model via OpenAI. Your messages are sent to OpenAI.");
    expect(r.host.textContent).toContain("☁ Cloud model — your messages are sent to OpenAI.");
    const box = r.host.querySelector("textarea");
    await type(box, "  first  ");
    await click(button(r.host, "SEND"));
    await settle();
    expect(r.host.textContent).toContain("Half");
    expect(r.host.querySelector(".phone-msg.assistant.red")?.textContent).toContain("Half");
    await type(box, "second");
    await click(button(r.host, "SEND"));
    await settle();
    const calls = sent.filter((m) => m.cmd === "chat_send");
    expect(calls[0]?.args.messages).toEqual([{ role: "user", content: "first" }]);
    expect(calls[1]?.args.messages).toEqual([
      { role: "user", content: "first" },
      { role: "user", content: "second" },
    ]);
    expect(calls[0]?.args.model).toBe("oa::gpt");
    expect(calls[0]?.args.chatId).toBe(calls[1]?.args.chatId);
    await click(button(r.host, "NEW"));
    expect(r.host.textContent).not.toContain("Fine.");
  });
});

/** The phone API over a table of "METHOD /path" answers; gives the requests sent. */
function phoneBackEnd(table: Record<string, (body: unknown) => unknown>): { method: string; path: string; body: unknown }[] {
  const sent: { method: string; path: string; body: unknown }[] = [];
  const api = new PhoneApi(async (path, init) => {
    const method = init.method ?? "GET";
    const body = typeof init.body === "string" ? (JSON.parse(init.body) as unknown) : undefined;
    sent.push({ method, path, body });
    const fn = table[`${method} ${path.split("?")[0]}`];
    if (!fn) return new Response(JSON.stringify({ error: "No such route." }), { status: 404 });
    return new Response(JSON.stringify(fn(body)), { status: 200, headers: { "Content-Type": "application/json" } });
  });
  useTransportForTests({ phone: api });
  return sent;
}

describe("phone agents", () => {
  const base = {
    "GET /api/projects": () => [{ id: "p1", name: "site", path: "", added_at: "" }],
    "GET /api/models": () => models,
    "GET /api/agents": () => [],
  };

  it("falls back from a harness that is gone and hides the list when only one is known", async () => {
    localStorage.setItem("mv.remote.harness", "claude");
    phoneBackEnd({ ...base, "GET /api/harnesses": () => [{ harness: "claude", name: "Claude Code", installed: false }] });
    const r = await renderAt(<AgentsTab watching={null} onWatch={() => {}} onApprovals={() => {}} />);
    unmount = r.unmount;
    expect(r.host.textContent).not.toContain("HARNESS");
    expect(r.host.textContent).not.toContain("Project content the agent reads may be sent to");
  });

  it("starts Gemini without a model and watches the new run", async () => {
    localStorage.setItem("mv.remote.harness", "gemini");
    localStorage.setItem("mv.remote.own_branch", "1");
    let watched: string | null = null;
    const sent = phoneBackEnd({
      ...base,
      "GET /api/harnesses": () => [
        { harness: "wren", name: "Morrowvane", installed: true },
        { harness: "gemini", name: "Gemini CLI", installed: true },
      ],
      "POST /api/agents": () => ({ id: "run-9" }),
    });
    const r = await renderAt(<AgentsTab watching={null} onWatch={(id) => (watched = id)} onApprovals={() => {}} />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("Gemini CLI runs on the Google account it is signed in to on the computer.");
    const start = button(r.host, "START AGENT");
    expect(start?.disabled).toBe(true);
    await type(r.host.querySelector("textarea"), " fix the header ");
    expect(button(r.host, "START AGENT")?.disabled).toBe(false);
    await click(button(r.host, "START AGENT"));
    await settle();
    expect(sent.find((m) => m.method === "POST" && m.path === "/api/agents")?.body).toEqual({
      project_id: "p1",
      model: "",
      objective: "fix the header",
      own_branch: true,
      harness: "gemini",
    });
    expect(watched).toBe("run-9");
  });

  it("needs a model for the built-in agent", async () => {
    phoneBackEnd({ ...base, "GET /api/models": () => [], "GET /api/harnesses": () => [] });
    const r = await renderAt(<AgentsTab watching={null} onWatch={() => {}} onApprovals={() => {}} />);
    unmount = r.unmount;
    await type(r.host.querySelector("textarea"), "do it");
    expect(button(r.host, "START AGENT")?.disabled).toBe(true);
  });
});

describe("phone approvals", () => {
  it("offers a shell step only DENY, and answers an agent's request either way", async () => {
    const items = [
      { id: "s1", kind: "shell", source: "Flow · nightly", detail: "rm -rf build", since: new Date().toISOString() },
      { id: "a1", kind: "agent", source: "Agent · fix", tool: "run_command", detail: "npm test", since: new Date().toISOString() },
    ];
    approvalsFeed.set({ items, error: "" });
    const sent = fakeBackEnd({ approvals_resolve: () => null, approvals_list: () => items });
    const r = await renderAt(<ApproveTab />);
    unmount = r.unmount;
    const cards = [...r.host.querySelectorAll(".phone-approval")];
    expect(cards[0]?.textContent).toContain("Approve shell steps on the computer.");
    expect(button(cards[0] as HTMLElement, "✓ APPROVE")).toBeUndefined();
    expect(r.host.textContent).toContain("┤ SHELL ├");
    expect(r.host.textContent).toContain("┤ run_command ├");
    await click(button(cards[0] as HTMLElement, "✗ DENY"));
    await click(button(cards[1] as HTMLElement, "✓ APPROVE"));
    expect(sent.filter((m) => m.cmd === "approvals_resolve").map((m) => m.args)).toEqual([
      { id: "s1", allow: false },
      { id: "a1", allow: true },
    ]);
  });
});

function Shot({ id, active }: { id: string; active: boolean }) {
  const shot = useLatestShot(id, active);
  return <span className="shot">{shot ?? "none"}</span>;
}

describe("the latest screenshot", () => {
  it("tries six times, two seconds apart, and keeps the one it finds for the page's life", async () => {
    let calls = 0;
    fakeBackEnd({
      preview_latest_screenshot: (a) => {
        calls += 1;
        if (a.runId === "never") throw new Error("no browser");
        return calls >= 2 ? { data_url: "data:image/png;base64,AA==" } : null;
      },
    });
    const never = await renderAt(<Shot id="never" active={false} />);
    unmount = never.unmount;
    await settle(11_000);
    expect(calls).toBe(6);
    await settle(2_500);
    expect(calls).toBe(6);
    never.unmount();

    calls = 0;
    const r = await renderAt(<Shot id="found" active={false} />);
    unmount = r.unmount;
    await settle(2_100);
    expect(r.host.textContent).toBe("data:image/png;base64,AA==");
    expect(calls).toBe(2);
    r.unmount();
    // Kept: a new view of the same run asks no more.
    const again = await renderAt(<Shot id="found" active={false} />);
    unmount = again.unmount;
    expect(again.host.textContent).toBe("data:image/png;base64,AA==");
    expect(calls).toBe(2);
    // A live run is not asked at all.
    const live = await renderAt(<Shot id="live" active />);
    expect(calls).toBe(2);
    live.unmount();
  }, 30_000);
});

describe("phone home", () => {
  it("shows cost and runs, and clears the finished ones among them", async () => {
    let list = [
      { id: "r1", objective: "Build it", model: "qwen3:8b", state: "done", steps: 4, tool_calls: 3, started_at: "2026-01-01T00:00:00Z", harness: "wren" },
      { id: "r2", objective: "Still going", model: "qwen3:8b", state: "waiting_approval", steps: 1, tool_calls: 1, started_at: "2026-01-01T00:00:00Z", harness: "wren" },
    ];
    approvalsFeed.set({ items: [{ id: "a1", kind: "agent", source: "x", detail: "" }], error: "" });
    const sent = fakeBackEnd({
      usage_summary: () => ({ today: { cost: 0.004, estimated: 1, estimate_note: "1 call at list prices", label: "Today" } }),
      agent_list: () => list,
      agent_clear_finished: () => {
        list = list.filter((r) => r.state !== "done");
        return { deleted: 1, skipped: 0 };
      },
    });
    const r = await renderAt(<HomeTab onApprovals={() => {}} onWatch={() => {}} />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("≈$0.0040");
    expect(r.host.querySelector("[title='Estimate: 1 call at list prices']")).not.toBeNull();
    expect(r.host.textContent).toContain("✋ 1 APPROVAL WAITING · REVIEW →");
    expect(r.host.textContent).toContain("working on your computer");
    expect(r.host.textContent).toContain("waiting approval");
    await click(button(r.host, "CLEAR FINISHED"));
    expect(r.host.textContent).toContain("Delete 1 finished run? Running ones stay.");
    await click(button(r.host, "DELETE 1"));
    await settle();
    expect(sent.find((m) => m.cmd === "agent_clear_finished")?.args.ids).toEqual(["r1"]);
    expect(r.host.textContent).toContain("Deleted 1.");
  });
});
