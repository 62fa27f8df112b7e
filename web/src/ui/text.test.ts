import { describe, expect, it } from "vitest";
import { meterCells, sparkPoints } from "./components";
import { ago, bar, diskSize, duration, fmtBytes, modelDisplayName, rate, sparkline } from "./text";

describe("text helpers", () => {
  it.each([
    [999, "999 B"],
    [1500, "1.5 KB"],
    [150000, "150 KB"],
    [1.5e9, "1.5 GB"],
    [2e15, "2000 TB"],
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("fmtBytes(%s) is %s", (n, t) => expect(fmtBytes(n)).toBe(t));

  it("meters and bars clamp their value", () => {
    expect(meterCells(1.2, 10)).toBe(10);
    expect(meterCells(-0.3, 10)).toBe(0);
    expect(meterCells(0.44, 10)).toBe(4);
    expect(bar(0.5, 4)).toBe("[██▒▒]");
    expect(bar(7, 2)).toBe("[██]");
  });

  it("sparklines pad, cut and handle a zero maximum", () => {
    expect(sparkline([0, 5, 10], 10)).toBe("▁▄█");
    expect(sparkline([10], 10, 3)).toBe("▁▁█");
    expect(sparkline([1, 2, 3, 4], 4, 2)).toBe("▆█");
    expect(sparkline([3, 4], 0)).toBe("▁▁");
    expect(sparkline([], 0)).toBe("▁");
  });

  it("draws sparkline points across a 120-wide box, a single value at the left", () => {
    expect(sparkPoints([5], 10, 36)).toEqual([[0, 18]]);
    expect(sparkPoints([0, 20], 10, 36)).toEqual([
      [0, 34],
      [120, 2],
    ]);
  });

  it.each([
    [1e12, "1.0T"],
    [999e9, "999G"],
  ])("diskSize(%s) is %s", (n, t) => expect(diskSize(n)).toBe(t));

  it.each([
    [1e6, "1000K"],
    [1_500_001, "1.5M"],
    [1000, "1000B"],
    [1001, "1K"],
  ])("rate(%s) is %s", (n, t) => expect(rate(n)).toBe(t));

  it("ages and durations", () => {
    const now = Date.parse("2025-01-02T00:00:00Z");
    expect(ago("2025-01-01T23:59:30Z", now)).toBe("just now");
    expect(ago("2025-01-01T23:00:00Z", now)).toBe("1h ago");
    expect(ago("2024-12-30T00:00:00Z", now)).toBe("3d ago");
    expect(ago("2025-01-03T00:00:00Z", now)).toBe("just now");
    expect(duration(65)).toBe("1m 05s");
    expect(duration(59.9)).toBe("59s");
  });

  it("marks cloud model ids", () => {
    expect(modelDisplayName("openrouter::gpt-x")).toBe("☁ gpt-x");
    expect(modelDisplayName("::odd")).toBe("::odd");
    expect(modelDisplayName("llama3")).toBe("llama3");
  });
});
