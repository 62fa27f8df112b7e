import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import {
  activeMode,
  builtinFreeList,
  chipText,
  defaults,
  freeHint,
  hasEnabledOpenRouter,
  normalise,
  parseMaxPrice,
  pickLabel,
  resetModeSettings,
  saveModeSettings,
} from "./autopilotModel";

describe("mode settings", () => {
  it("keep only values of the right form", () => {
    const c = normalise("economy", {
      min_context: -5,
      allow_cloud: "false",
      fallback: "later",
      max_price: -1,
      prefer: ["  a ", 3, "", "b"],
      never: "x",
      busy_local: false,
    });
    expect(c).toEqual({ ...defaults("economy"), prefer: ["a", "b"], busy_local: false });
    expect(normalise("free", { max_price: 0, min_context: 32000 })).toMatchObject({ max_price: 0, min_context: 32000, fallback: "local" });
    expect(normalise("best", [1, 2])).toEqual(defaults("best"));
  });

  it("MAX PRICE reads a finite number of at least 0, else none", () => {
    const cases: [string, number | null][] = [
      ["", null],
      ["  ", null],
      ["2.5", 2.5],
      ["0", 0],
      ["-1", null],
      ["abc", null],
      ["Infinity", null],
    ];
    for (const [text, want] of cases) expect(parseMaxPrice(text), text).toBe(want);
  });

  it("save replaces one mode's entry and reset removes it", async () => {
    let stored: unknown = { best: { evals_first: false }, free: { allow_logging: false } };
    const sent = fakeBackEnd({
      get_setting: () => stored,
      set_setting: (a) => {
        stored = a.value;
        return null;
      },
    });
    await saveModeSettings("best", { ...defaults("best"), allow_cloud: false });
    expect(stored).toMatchObject({ free: { allow_logging: false }, best: { allow_cloud: false } });
    expect(await resetModeSettings("free")).toEqual(defaults("free"));
    expect(defaults("free").fallback).toBe("local");
    expect(defaults("local").fallback).toBe("nothing");
    expect(Object.keys(stored as object)).toEqual(["best"]);
    expect(sent.filter((s) => s.cmd === "set_setting").every((s) => s.args.key === "autopilot_mode_cfg")).toBe(true);
  });

  it("the active mode is manual unless a known mode is stored", async () => {
    const cases: [unknown, string][] = [
      ["economy", "economy"],
      ["Economy", "manual"],
      [5, "manual"],
      [null, "manual"],
    ];
    for (const [value, want] of cases) {
      fakeBackEnd({ get_setting: () => value });
      expect(await activeMode()).toBe(want);
    }
    fakeBackEnd({});
    expect(await activeMode()).toBe("manual");
  });
});

describe("texts", () => {
  it("labels picks and chips without the provider prefix", () => {
    expect(pickLabel({ model: "or::nvidia/x:free", reason: "free on OpenRouter · X", source: "free" })).toBe(
      "AUTO · nvidia/x:free · free on OpenRouter · X",
    );
    expect(chipText("or::nvidia/nemotron-3.5-super-vl:free")).toBe("nvidia/nemotron-3.5-super-vl");
    expect(chipText("qwen3:8b")).toBe("qwen3:8b");
  });

  it("the built-in free lists", () => {
    expect(freeHint()).toBe(
      "Tried first, in this order. Empty uses the built-in list. Agent: nemotron-3-ultra-550b-a55b, nemotron-3.5-super-vl. Chat and draft: nemotron-3.5-lightning, nemotron-3.5-super-vl.",
    );
    expect(builtinFreeList()).toHaveLength(3);
  });

  it("an enabled OpenRouter provider, or an unreadable list, counts", () => {
    const p = (preset: string, base_url: string, enabled = true) => ({ id: "x", name: "X", preset, base_url, enabled, has_key: true });
    expect(hasEnabledOpenRouter([p("custom", "https://eu.openrouter.ai/api/v1")])).toBe(true);
    expect(hasEnabledOpenRouter([p("openrouter", "https://example.com", false)])).toBe(false);
    expect(hasEnabledOpenRouter([p("custom", "https://notopenrouter.ai/")])).toBe(false);
    expect(hasEnabledOpenRouter(null)).toBe(true);
  });
});

afterEach(() => fakeBackEnd({}));
