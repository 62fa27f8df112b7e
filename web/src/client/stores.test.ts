import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackEnd as backEnd } from "../testing/fakeBackEnd";
import { sharedPoll } from "./poll";
import { addSample, appStatus, hardwareFeed, HISTORY, modelStatus, PROGRAM_GONE, refreshModelStatus, resetModelCacheForTests, statusTick } from "./stores";
import type { HardwareSnapshot } from "./types";

describe("shared polls", () => {
  afterEach(() => vi.useRealTimers());

  it("share one timer, tick at once for the first user and stop with the last", () => {
    vi.useFakeTimers();
    const tick = vi.fn();
    const start = sharedPoll(tick, 1000);
    const stopA = start();
    const stopB = start();
    expect(tick).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(3000);
    expect(tick).toHaveBeenCalledTimes(4);
    stopA();
    stopA(); // a second stop of the same user counts once
    vi.advanceTimersByTime(1000);
    expect(tick).toHaveBeenCalledTimes(5);
    stopB();
    vi.advanceTimersByTime(5000);
    expect(tick).toHaveBeenCalledTimes(5);
  });
});

describe("hardware histories", () => {
  const snap = (cpu: number, gpu: number | null = null): HardwareSnapshot => ({
    cpu_total: cpu,
    cpu_per_core: [cpu],
    ram_used: 1,
    ram_total: 0,
    disk_free: 0,
    disk_total: 0,
    net_down_bps: null,
    net_up_bps: 5,
    battery: null,
    gpu,
    os: "",
    cpu_name: "",
  });

  it("keep the newest 60 values, RAM 0 without a total, GPU only when sampled", () => {
    let f = hardwareFeed.get();
    for (let i = 0; i < 70; i++) f = addSample(f, snap(i / 100, i % 2 ? 0.5 : null));
    expect(f.cpu).toHaveLength(HISTORY);
    expect(f.cpu[0]).toBe(0.1);
    expect(f.cpu.at(-1)).toBe(0.69);
    expect(f.ram.every((v) => v === 0)).toBe(true);
    expect(f.gpu).toHaveLength(35);
    expect(f.down.at(-1)).toBe(0);
    expect(f.up.at(-1)).toBe(5);
  });
});

describe("model status", () => {
  beforeEach(() => {
    resetModelCacheForTests();
    appStatus.patch({ status: null, stopped: false });
    modelStatus.set({ models: [], checking: false, toolModels: null, choices: [] });
  });

  it("falls back to offline with the failure text, keeping the last endpoint", async () => {
    backEnd({
      ollama_status: () => ({ connected: true, version: "0.5", endpoint: "http://box:11434", error: null }),
      list_models: () => [{ name: "a" }],
      model_details: () => ({ capabilities: ["tools"] }),
    });
    await refreshModelStatus();
    expect(modelStatus.get().toolModels).toBe(1);
    backEnd({});
    await refreshModelStatus();
    expect(appStatus.get().status).toEqual({ connected: false, version: null, endpoint: "http://box:11434", error: "Unknown command ollama_status." });
    expect(modelStatus.get().models).toEqual([]);
    expect(modelStatus.get().checking).toBe(false);
  });

  it("asks each model's details once; an unreadable one counts as not agent-ready", async () => {
    const sent = backEnd({
      ollama_status: () => ({ connected: true, version: "0.5", endpoint: "e", error: null }),
      list_models: () => [{ name: "coder" }, { name: "broken" }, { name: "chat" }],
      model_details: ({ name }) => {
        if (name === "broken") throw new Error("no such model");
        return { capabilities: name === "coder" ? ["completion", "tools"] : ["completion"] };
      },
    });
    await refreshModelStatus();
    await refreshModelStatus();
    expect(modelStatus.get().toolModels).toBe(1);
    expect(sent.filter((m) => m.cmd === "model_details").map((m) => m.args.name)).toEqual(["coder", "broken", "chat"]);
  });

  it("the quick look notices the runtime stopping, clears the models, and tells a stopped program apart", async () => {
    let up = true;
    backEnd({
      ollama_status: () => (up ? { connected: true, version: "0.5", endpoint: "e", error: null } : { connected: false, version: null, endpoint: "e", error: "could not reach Ollama" }),
      list_models: () => [{ name: "a" }],
      model_details: () => ({ capabilities: [] }),
    });
    await refreshModelStatus();
    expect(modelStatus.get().models).toHaveLength(1);
    up = false;
    await statusTick();
    await new Promise((r) => setTimeout(r, 20));
    expect(appStatus.get().status?.connected).toBe(false);
    expect(modelStatus.get().models).toEqual([]);
    expect(appStatus.get().stopped).toBe(false);

    backEnd({
      ollama_status: () => {
        throw new Error(PROGRAM_GONE);
      },
    });
    await statusTick();
    expect(appStatus.get().stopped).toBe(true);
  });
});
