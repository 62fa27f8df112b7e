import { describe, expect, it } from "vitest";
import { followUpArgs, nextStepBlocker, webOffNote } from "./FollowUp";

const run = (access: string, harness = "wren", model = "qwen3:8b") => ({ access, harness, model });

describe("follow-up", () => {
  it.each([
    ["keeps harness and model: sends neither", run("ask"), { harness: "wren", model: "qwen3:8b", access: "" }, true, { access: null, choice: null }],
    ["another model", run("ask"), { harness: "wren", model: "gemma4:12b", access: "" }, true, { access: null, choice: { harness: "wren", model: "gemma4:12b" } }],
    ["a read-only run allowed to change files asks on the built-in harness", run("read_only"), { harness: "wren", model: "qwen3:8b", access: "" }, true, { access: "ask", choice: null }],
    ["and goes auto on one that cannot ask", run("read_only"), { harness: "codex", model: "", access: "" }, true, { access: "auto", choice: { harness: "codex", model: "" } }],
    ["a read-only run kept read-only", run("read_only"), { harness: "wren", model: "qwen3:8b", access: "" }, false, { access: null, choice: null }],
    ["a chosen access wins", run("read_only"), { harness: "claude", model: "", access: "read_only" }, true, { access: "read_only", choice: { harness: "claude", model: "" } }],
  ])("%s", (_n, r, next, allow, want) => {
    expect(followUpArgs(r, next, allow)).toEqual(want);
  });

  it("makes cursor and antigravity choose an access unless the run only read", () => {
    expect(nextStepBlocker(run("ask"), { harness: "cursor", model: "", access: "" })).toBe("Choose access…");
    expect(nextStepBlocker(run("ask"), { harness: "cursor", model: "", access: "auto" })).toBe("");
    expect(nextStepBlocker(run("read_only"), { harness: "antigravity", model: "", access: "" })).toBe("");
    expect(nextStepBlocker(run("ask"), { harness: "codex", model: "", access: "" })).toBe("");
  });

  it.each([
    ["cursor", true, "cursor", "", "Web access turns off on Cursor: Cursor's own web search can't be turned off."],
    ["antigravity", true, "antigravity", "gemini-3", "Web access turns off on Antigravity: Antigravity's own web tools can't be turned off."],
    ["a local model of claude", true, "claude", "qwen3:8b", "Web access turns off on Claude Code: needs the signed-in account: a local model has no web tools."],
    ["a local model of codex", true, "codex", "qwen3:8b", "Web access turns off on Codex: needs the signed-in account: a local model has no web tools."],
    ["claude's signed-in account keeps it", true, "claude", "", ""],
    ["the built-in agent keeps it", true, "wren", "qwen3:8b", ""],
    ["a run without web access has nothing to lose", false, "cursor", "", ""],
  ])("web access on the next step: %s", (_n, web, harness, model, want) => {
    expect(webOffNote(web, { harness, model, access: "" })).toBe(want);
  });
});
