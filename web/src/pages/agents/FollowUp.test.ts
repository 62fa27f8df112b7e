import { describe, expect, it } from "vitest";
import { followUpArgs, nextStepBlocker } from "./FollowUp";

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
});
