import { describe, expect, it } from "vitest";
import { choosePreset, editForm, keyChip, newForm, parseHeaders, parseManualModels, proposeId, saveArgs, testChip, type ProviderListing } from "./providersModel";

const listed: ProviderListing = {
  id: "box",
  name: "Box",
  preset: "custom",
  base_url: "http://127.0.0.1:1234/v1",
  enabled: true,
  has_key: true,
  extra_headers: { "X-Team": "a" },
  manual_models: ["m1", "m2"],
};

describe("provider ids", () => {
  it.each([
    ["My Box", [], "my-box"],
    ["My Box", ["my-box"], "my-box-2"],
    ["My Box", ["my-box", "my-box-2"], "my-box-3"],
    ["  --Ünï LLM!! ", [], "n-llm"],
    ["☁ ★", [], "provider"],
    ["☁ ★", ["provider"], "provider-2"],
  ])("%j with %j taken gives %s", (name, taken, id) => {
    expect(proposeId(name, taken)).toBe(id);
  });
});

describe("form text", () => {
  it("keeps only header lines with a name, a colon and a value", () => {
    expect(parseHeaders("Authorization\nX-A: 1\n: nameless\nX-B:\n  X-C :  two words  \nbad line")).toEqual({ "X-A": "1", "X-C": "two words" });
    expect(parseHeaders("Authorization")).toBeNull();
    expect(parseHeaders("")).toBeNull();
  });

  it("splits manual models on lines and commas", () => {
    expect(parseManualModels(" a, b\n\nc ,,\r\n d ")).toEqual(["a", "b", "c", "d"]);
    expect(parseManualModels(" \n , ")).toBeNull();
  });
});

describe("saving", () => {
  it("sends a new provider with its proposed id, trimmed texts and the typed key", () => {
    const f = { ...choosePreset(newForm(), "custom"), name: " My Box ", baseUrl: " http://127.0.0.1:9/v1 ", key: "  sk-1  " };
    expect(saveArgs(f, ["my-box"])).toEqual({
      config: {
        id: "my-box-2",
        name: "My Box",
        preset: "custom",
        base_url: "http://127.0.0.1:9/v1",
        enabled: true,
        extra_headers: null,
        manual_models: null,
      },
      apiKey: "sk-1",
    });
  });

  it("leaves the stored key alone unless a new one is typed while replacing", () => {
    const f = editForm(listed);
    expect(f.replacingKey).toBe(false);
    expect(saveArgs({ ...f, key: "ignored" }, []).apiKey).toBeNull();
    expect(saveArgs({ ...f, replacingKey: true, key: "   " }, []).apiKey).toBeNull();
    expect(saveArgs({ ...f, replacingKey: true, key: "sk-2" }, []).apiKey).toBe("sk-2");
    const { config } = saveArgs(f, ["box"]);
    expect(config.id).toBe("box");
    expect(config.extra_headers).toEqual({ "X-Team": "a" });
    expect(config.manual_models).toEqual(["m1", "m2"]);
  });
});

describe("row chips", () => {
  it.each([
    ["sdwebui", false, "images only · no key", "dim"],
    ["openai", true, "key saved ✓", "mint"],
    ["custom", false, "no key", "dim"],
    ["openai", false, "no key", "amber"],
  ])("%s with a key %s reads %s", (preset, has_key, text, colour) => {
    expect(keyChip({ preset, has_key })).toEqual({ text, colour });
  });

  it.each([
    ["openai", { ok: true, model_count: 1, latency_ms: 42, error: null }, "test ok · 1 model · 42 ms"],
    ["openai", { ok: true, model_count: 3, latency_ms: 7, error: null }, "test ok · 3 models · 7 ms"],
    ["sdwebui", { ok: true, model_count: 2, latency_ms: 5, error: null }, "test ok · 2 image models · 5 ms"],
    ["sdwebui", { ok: false, model_count: 0, latency_ms: 0, error: "refused" }, "not running"],
    ["openai", { ok: false, model_count: 0, latency_ms: 0, error: "401" }, "test failed"],
  ])("%s test %j reads %s", (preset, result, text) => {
    expect(testChip(preset, result).text).toBe(text);
  });
});
