import { describe, expect, it } from "vitest";
import { cost, countOf, money, tokens } from "./format";

describe("money and tokens", () => {
  it.each([
    [0, "$0"],
    [0.00412, "$0.0041"],
    [0.0412, "$0.04"],
    [0.00001, "$0.0000"],
    [0.38, "$0.38"],
    [0.01, "$0.01"],
    [12.345, "$12.35"],
  ])("money(%s) is %s", (n, text) => expect(money(n)).toBe(text));

  it("marks an estimated cost", () => {
    expect(cost(0.38, true)).toBe("≈$0.38");
    expect(cost(0, false)).toBe("$0");
  });

  it.each([
    [999, "999"],
    [1000, "1.0k"],
    [15300, "15.3k"],
    [999_999, "1000.0k"],
    [1_000_000, "1.0M"],
    [2_450_000, "2.5M"],
  ])("tokens(%s) is %s", (n, text) => expect(tokens(n)).toBe(text));
});

describe("counts", () => {
  it.each([
    [0, "file", undefined, "0 files"],
    [1, "file", undefined, "1 file"],
    [2, "file", undefined, "2 files"],
    [1, "tool call", undefined, "1 tool call"],
    [3, "copy", "copies", "3 copies"],
  ])("countOf(%s, %s)", (n, one, many, text) => expect(countOf(n, one, many)).toBe(text));
});
