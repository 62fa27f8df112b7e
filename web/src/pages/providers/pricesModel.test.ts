import { describe, expect, it } from "vitest";
import { modelLabel, priceFromTexts, sourceText, sourceTooltip, type PriceEntry } from "./pricesModel";

const bare: PriceEntry = { model: "openrouter::x/y", price: null, list: null, unpriced_calls: 0 };
const listed: PriceEntry = { ...bare, list: { input: 1.25, output: 10, cache_read: 0.125, source: "list", as_of: "2025-08-01" } };
const mine: PriceEntry = { ...listed, price: { input: 2, output: 8, set_at: 1_750_000_000 } };

describe("price edits", () => {
  it.each([
    ["output only, nothing priced", bare, "", "4", { input: 0, output: 4 }],
    ["input only, nothing priced", bare, "0.5", "", { input: 0.5, output: 0 }],
    ["over the list price: the empty side keeps the list price", listed, "3", "", { input: 3, output: 10 }],
    ["over the user's price", mine, "2", "9", { input: 2, output: 9 }],
    ["one side of a user price emptied", mine, "", "8", { input: 0, output: 8 }],
    ["both sides of a user price emptied", mine, "", "", { input: null, output: null }],
    ["a user price of zero emptied", { ...bare, price: { input: 0, output: 0, set_at: 1 } }, "", "", { input: null, output: null }],
    ["nothing typed on a row without a price", bare, "", "", undefined],
    ["unchanged user price", mine, "2", "8", undefined],
    ["not a number keeps the old value", mine, "abc", "9", { input: 2, output: 9 }],
    ["infinite is ignored", mine, "Infinity", "8", undefined],
  ] as const)("%s", (_what, entry, input, output, want) => {
    expect(priceFromTexts(entry, { input, output })).toEqual(want);
  });
});

describe("price texts", () => {
  it("labels cloud ids and leaves others", () => {
    expect(modelLabel("openrouter::openai/gpt-5")).toBe("☁ openai/gpt-5");
    expect(modelLabel("claude-cli")).toBe("claude-cli");
  });

  it("names the provider when two providers list the same model", () => {
    const ids = ["openrouter::openai/gpt-5", "work::openai/gpt-5", "work::other", "openai/gpt-5"];
    const names = { openrouter: "OpenRouter" };
    expect(ids.map((id) => modelLabel(id, ids, names))).toEqual(["☁ OpenRouter: openai/gpt-5", "☁ work: openai/gpt-5", "☁ other", "openai/gpt-5"]);
  });

  it("names the source of the price", () => {
    expect(sourceText(mine).text).toMatch(/^as of /);
    expect(sourceText(listed)).toEqual({ text: "≈ list · 2025-08-01", amber: false });
    expect(sourceText({ ...listed, list: { ...listed.list!, source: "openrouter" } }).text).toBe("≈ OpenRouter · 2025-08-01");
    expect(sourceText(bare)).toEqual({ text: "price not set", amber: false });
    expect(sourceText({ ...bare, unpriced_calls: 1 })).toEqual({ text: "price not set · 1 call", amber: true });
    expect(sourceText({ ...bare, unpriced_calls: 3 }).text).toBe("price not set · 3 calls");
  });

  it("explains the list price in the tooltip", () => {
    expect(sourceTooltip(mine)).toBe("Your price overrides the list price as of 2025-08-01 · cached input $0.125/M");
    expect(sourceTooltip({ ...listed, list: { ...listed.list!, cache_read: null, source: "openrouter" } })).toBe(
      "OpenRouter price as of 2025-08-01. Type a price to override it.",
    );
    expect(sourceTooltip(bare)).toBe("");
  });
});
