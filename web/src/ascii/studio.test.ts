import { describe, expect, it } from "vitest";
import { CHARSETS, defaultSettings, EFFECTS, EffectsEngine, exportHtml, exportText, loopFrames, rampOf, seedNumber } from "./studio";

describe("the studio's effects", () => {
  it("draws every effect as rows × cols cells from its ramp, and something other than blanks", () => {
    for (const charset of ["CLASSIC", "BRAILLE"]) {
      const ramp = new Set([...(CHARSETS[charset] as string)]);
      for (const info of EFFECTS) {
        const engine = new EffectsEngine();
        const s = { ...defaultSettings(info.id), charset, cols: 80, rows: 24 };
        let text = "";
        for (let i = 0; i < 40; i++) text = engine.produce(s, true).text;
        const lines = text.split("\n");
        expect(lines.length, info.id).toBe(24);
        for (const l of lines) {
          const cells = [...l];
          expect(cells.length, info.id).toBe(80);
          for (const c of cells) expect(ramp.has(c), `${info.id} ${charset} "${c}"`).toBe(true);
        }
        expect([...text].some((c) => c !== " " && c !== "\n"), info.id).toBe(true);
      }
    }
  }, 30_000); // every effect in both character sets: slow on a loaded machine

  it("repeats itself for the same seed and resets on a new size or seed", () => {
    for (const info of EFFECTS.filter((x) => x.seed)) {
      const s = { ...defaultSettings(info.id), cols: 40, rows: 12 };
      expect(loopFrames(s, 30), info.id).toEqual(loopFrames(s, 30));
    }
    const engine = new EffectsEngine();
    const s = { ...defaultSettings("life"), cols: 30, rows: 10 };
    for (let i = 0; i < 5; i++) engine.produce(s, true);
    expect(engine.frame).toBe(5);
    engine.produce({ ...s, seedText: "99" }, false);
    expect(engine.frame).toBe(0);
    // Never smaller than 4 × 3.
    expect(engine.produce({ ...s, cols: 1, rows: 1 }, true).text.split("\n").map((l) => l.length)).toEqual([4, 4, 4]);
  });

  it("reads the seed from the seed text's digits", () => {
    const cases: [string, number][] = [["abc12x3", 123], ["0", 1], ["", 1], ["x", 1], ["1234567890123", 123456789], ["007", 7]];
    for (const [text, n] of cases) expect(seedNumber(text), JSON.stringify(text)).toBe(n);
  });

  it("takes an empty custom ramp as one space", () => {
    expect(rampOf("CUSTOM", "")).toBe(" ");
    expect(rampOf("CUSTOM", "ab")).toBe("ab");
    expect(rampOf("NOPE", "")).toBe(CHARSETS.CLASSIC);
  });
});

describe("exports", () => {
  it("separates text frames by form feeds", () => {
    const t = exportText(["a", "b", "c"]);
    expect(t).toBe("a\n\f\nb\n\f\nc");
    expect(t.split("\f").length - 1).toBe(2);
  });

  it("embeds frames and title in HTML so neither can end the script or the title", () => {
    const html = exportHtml(["</script><b>&", "x"], "<DONUT & co>", 24, { light: false, base: "#F6F6F6", mint: "#00FF45" });
    expect(html).toContain("<title>&lt;DONUT &amp; co&gt;</title>");
    expect(html).not.toContain("</script><b>");
    expect(html).toContain("\\u003c/script\\u003e\\u003cb\\u003e\\u0026");
    expect(html).toContain("setInterval(show, 42)");
    expect(html).toContain("background:#000000");
    expect(html).toContain("color:#00FF45");
    expect(exportHtml(["x"], "t", 30, { light: true, base: "#F6F6F6", mint: "" })).toMatch(/background:#F6F6F6[\s\S]*color:#B0FA85/);
  });
});
