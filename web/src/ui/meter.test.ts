import { describe, expect, it } from "vitest";
import { meterPips, stageProgress } from "./meter";

const drawn = (stage: string | null | undefined) => meterPips(stage).map((p) => (p.filled ? "■" : "□")).join("");

describe("reality meter from a stage", () => {
  it.each([
    ["planned", "■□□□□", 0],
    ["changed", "■■□□□", 0.25],
    ["built", "■■■□□", 0.5],
    ["tested", "■■■■□", 0.75],
    ["verified", "■■■■■", 1],
    // A stage the meter does not know, or none, reads as planned rather than an empty meter.
    ["", "■□□□□", 0],
    [null, "■□□□□", 0],
    [undefined, "■□□□□", 0],
    ["Verified", "■□□□□", 0],
    ["deployed", "■□□□□", 0],
  ])("%s draws %s at %d", (stage, pips, progress) => {
    expect(drawn(stage)).toBe(pips);
    expect(stageProgress(stage)).toBe(progress);
  });

  it("labels the five stages in capitals, in order", () => {
    expect(meterPips("built").map((p) => p.label)).toEqual(["PLANNED", "CHANGED", "BUILT", "TESTED", "VERIFIED"]);
  });
});
