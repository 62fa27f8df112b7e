import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { frontEndCharacters, installedCoverage, parseCharset, uncovered } from "./glyphs";

describe("the front end's glyphs", () => {
  it("each non-ASCII character it draws has a glyph in an installed font", () => {
    const chars = frontEndCharacters(resolve(__dirname, ".."));
    // The ones a fresh system lacked: the router's fork and the gate's hand.
    expect([...chars.keys()]).toEqual(expect.arrayContaining(["⑂", "✋"]));
    expect(uncovered(chars, installedCoverage())).toEqual([]);
  });

  it("reads fontconfig's ranges and names what they leave out", () => {
    const ranges = parseCharset("20-7e a0-ff 2442\n");
    expect(ranges).toEqual([[0x20, 0x7e], [0xa0, 0xff], [0x2442, 0x2442]]);
    const chars = new Map([["é", "a.tsx"], ["⑂", "b.tsx"], ["✋", "c.tsx"], ["🪼", "d.ts"]]);
    expect(uncovered(chars, ranges)).toEqual(["✋ U+270B (c.tsx)", "🪼 U+1FABC (d.ts)"]);
  });
});
