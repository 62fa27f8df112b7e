import { describe, expect, it } from "vitest";
import type { ModelEntry } from "../client/types";
import { emptyMeta, groups, pushRecent, rowFacts, triggerText, type PickerMeta } from "./modelPicker";

const local = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id, label: id, source: "local", provider_id: "", provider_name: "", context_length: null, ...extra,
});
const cloud = (provider: string, model: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id: `${provider}::${model}`, label: model, source: "cloud", provider_id: provider, provider_name: provider === "or" ? "OpenRouter" : "Anthropic", context_length: null, ...extra,
});

describe("model picker rows", () => {
  const meta: PickerMeta = { ...emptyMeta(), openrouter: new Set(["or"]), grades: { qwen: "B" }, prices: { "an::claude": { input: 3, output: 15 } } };

  it("marks free, tools and prices in their order", () => {
    expect(rowFacts(local("qwen", { context_length: 32768 }), meta).chips).toEqual(["FREE", "TOOLS", "32k ctx", "B"]);
    expect(rowFacts(cloud("or", "llama:free"), meta).chips).toEqual(["FREE"]);
    expect(rowFacts(cloud("an", "claude", { tools_hint: true, context_length: 2_000_000 }), meta).chips).toEqual(["$3/$15 per M", "TOOLS", "1.9M ctx"]);
    expect(rowFacts(cloud("an", "haiku", { price_in: 0.255, price_out: 1.25 }), meta).chips).toEqual(["$0.26/$1.25 per M"]);
    // ":free" only counts for OpenRouter providers.
    expect(rowFacts(cloud("an", "x:free"), meta).free).toBe(false);
  });
});

describe("model picker groups", () => {
  const many = Array.from({ length: 10 }, (_, i) => local(`m${i}`));
  const choices = [...many, cloud("an", "claude sonnet"), cloud("an", "claude haiku"), cloud("or", "gpt oss")];
  const meta: PickerMeta = { ...emptyMeta(), pins: ["an::claude haiku", "gone"], recent: ["m3", "an::claude haiku", "m1"] };

  it("orders pinned, recent, local and one group per provider, cutting long groups", () => {
    const g = groups(choices, "", new Set(), meta, new Set());
    expect(g.map((x) => x.title)).toEqual(["★ PINNED", "RECENT", "LOCAL · OLLAMA", "☁ ANTHROPIC", "☁ OPENROUTER"]);
    expect(g[1]?.rows.map((r) => r.id)).toEqual(["m3", "m1"]);
    // Two locals went to RECENT; the other eight fit.
    expect(g[2]?.rows).toHaveLength(8);
    const plain = groups(choices, "", new Set(), emptyMeta(), new Set());
    expect(plain[0]?.rows).toHaveLength(8);
    expect(plain[0]?.total).toBe(10);
    expect(groups(choices, "", new Set(), emptyMeta(), new Set(["local"]))[0]?.rows).toHaveLength(10);
  });

  it("needs every search word to match, and shows whole groups while searching", () => {
    const g = groups(choices, "CLAUDE son", new Set(), emptyMeta(), new Set());
    expect(g.flatMap((x) => x.rows.map((r) => r.id))).toEqual(["an::claude sonnet"]);
    expect(groups(choices, "m", new Set(["LOCAL"]), emptyMeta(), new Set())[0]?.rows).toHaveLength(10);
  });

  it("writes the trigger text", () => {
    expect(triggerText("an::retired", choices)).toBe("☁ retired (unavailable)");
    expect(triggerText("", [], undefined)).toBe("no models");
    expect(triggerText("", choices, "Automatic")).toBe("Automatic");
    expect(triggerText("m2", choices)).toBe("m2");
  });

  it("keeps five recent picks, newest first", () => {
    expect(pushRecent(["a", "b", "c", "d", "e"], "c")).toEqual(["c", "a", "b", "d", "e"]);
    expect(pushRecent(["a", "b", "c", "d", "e"], "f")).toEqual(["f", "a", "b", "c", "d"]);
  });
});
