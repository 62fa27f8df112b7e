import { describe, expect, it } from "vitest";
import type { OllamaModel } from "../../client/types";
import { applyPullEvent, byteLine, contextText, filterModels, pullPercent, sortByName, startPull } from "./modelsModel";

const m = (name: string, family = "", parameter_size = "", quantization = ""): OllamaModel => ({
  name,
  size: 1,
  modified_at: "",
  family,
  parameter_size,
  quantization,
});

describe("pull progress", () => {
  it("keeps earlier byte counts when an event carries only a status", () => {
    let s = applyPullEvent(startPull("x"), { type: "progress", status: "downloading", completed: 50, total: 200 });
    s = applyPullEvent(s, { type: "progress", status: "verifying sha256 digest" });
    expect(s).toMatchObject({ status: "verifying sha256 digest", done: 50, total: 200, error: "" });
  });

  it("takes the error event's message and ignores unknown kinds", () => {
    const s = applyPullEvent(startPull("x"), { type: "error", message: "pull model manifest: file does not exist" });
    expect(s.error).toBe("pull model manifest: file does not exist");
    expect(applyPullEvent(s, { type: "done" })).toEqual(s);
  });

  it("shows no error for a pull the user cancelled", () => {
    const cancelled = { ...startPull("x"), cancelled: true, status: "cancelling" };
    expect(applyPullEvent(cancelled, { type: "error", message: "context canceled" })).toEqual(cancelled);
  });

  it.each([
    [0, 0, 0, ""],
    [50, 0, 0, ""],
    [250, 1000, 25, "25%  250 B / 1.0 KB"],
    [1500, 1000, 100, "100%  1.5 KB / 1.0 KB"],
  ])("done %d of %d is %d%%", (done, total, percent, line) => {
    expect(pullPercent({ done, total })).toBe(percent);
    expect(byteLine({ done, total })).toBe(line);
  });
});

describe("installed list", () => {
  const list = sortByName([m("qwen2:7b", "qwen2", "7.6B", "Q4_0"), m("llama3:8b", "llama", "8B", "Q4_K_M"), m("gemma:2b")]);

  it("sorts by name and filters on any column without case", () => {
    expect(list.map((x) => x.name)).toEqual(["gemma:2b", "llama3:8b", "qwen2:7b"]);
    expect(filterModels(list, "LLAMA").map((x) => x.name)).toEqual(["llama3:8b"]);
    expect(filterModels(list, "q4_0").map((x) => x.name)).toEqual(["qwen2:7b"]);
    expect(filterModels(list, "7.6b").map((x) => x.name)).toEqual(["qwen2:7b"]);
    expect(filterModels(list, "  ")).toHaveLength(3);
    expect(filterModels(list, "mistral")).toHaveLength(0);
  });

  it("writes context lengths with separators", () => {
    expect(contextText(131072)).toBe("131,072 tokens");
    expect(contextText(null)).toBe("—");
  });
});
