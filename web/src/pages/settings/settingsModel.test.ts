import { describe, expect, it } from "vitest";
import { DEFAULT_ENDPOINT, formFrom, normaliseEndpoint, writes } from "./settingsModel";

describe("settings form", () => {
  it("reads defaults for missing or mistyped values and writes them back as numbers", () => {
    const f = formFrom({ endpoint: "", temperature: "hot", num_ctx: null, agent_defaults: { access: "root", max_steps: "9" } });
    expect(f).toEqual({ endpoint: DEFAULT_ENDPOINT, defaultModel: "", systemPrompt: "", temperature: 0.7, numCtx: 4096, access: "ask", maxSteps: 25 });
    const w = Object.fromEntries(writes(f));
    expect(w.temperature).toBe(0.7);
    expect(w.num_ctx).toBe(4096);
    expect(w.agent_defaults).toEqual({ access: "ask", max_steps: 25 });
  });

  it.each([
    ["http://box:11434///", "http://box:11434"],
    ["  http://box:1/  ", "http://box:1"],
    ["   ", DEFAULT_ENDPOINT],
  ])("endpoint %j is saved as %j", (typed, stored) => expect(normaliseEndpoint(typed)).toBe(stored));
});
