import { describe, expect, it } from "vitest";
import { dateText, statusChip, type ChipInput } from "./status";

const idle: ChipInput = { runtimeKnown: true, runtimeConnected: true, cpu: 0.05, memory: 0.3, chatBusy: false, agentsActive: 0 };

describe("the performance page's status", () => {
  it("takes the first reason that applies", () => {
    const cases: [Partial<ChipInput>, string, string][] = [
      [{}, "NOMINAL", "all systems go"],
      [{ runtimeConnected: false }, "DEGRADED", "ollama offline"],
      [{ runtimeConnected: false, cpu: 0.99 }, "DEGRADED", "ollama offline"],
      [{ runtimeKnown: false, runtimeConnected: false }, "NOMINAL", "all systems go"],
      [{ cpu: 0.95 }, "DEGRADED", "cpu saturated"],
      [{ memory: 0.97 }, "DEGRADED", "memory pressure"],
      [{ agentsActive: 2 }, "BUSY", "models working"],
      [{ chatBusy: true, cpu: 0.8 }, "BUSY", "models working"],
      [{ cpu: 0.8 }, "BUSY", "high load"],
    ];
    for (const [patch, label, reason] of cases) {
      const chip = statusChip({ ...idle, ...patch });
      expect([chip.label, chip.reason], JSON.stringify(patch)).toEqual([label, reason]);
    }
  });

  it("writes the date short and upper case", () => {
    expect(dateText(new Date(2026, 11, 26))).toBe("SAT 26 DEC");
  });
});
