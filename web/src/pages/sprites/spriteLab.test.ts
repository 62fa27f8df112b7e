import { beforeEach, describe, expect, it } from "vitest";
import { CREATURE_ART } from "../../ascii/creatureArt";
import { CREATURES } from "../../ascii/creatures";
import {
  answerFrames,
  frameAfter,
  movedFrame,
  withoutFrame,
  applyDrawing,
  browserItems,
  checkAscii,
  CLAUDE,
  copyName,
  defaultBrain,
  drawOptions,
  fitFrame,
  fromCreature,
  newDoc,
  normaliseTracks,
  packPixels,
  readDrawing,
  resizeDoc,
  savingForm,
  shiftFrame,
  spriteNumbers,
  walkAt,
  type Grid,
} from "./spriteLab";

const grid = (...lines: string[]): Grid => lines.map((l) => [...l]);
const text = (g: Grid) => g.map((r) => r.join(""));

describe("sprite documents", () => {
  it("normalises tracks: unknown and empty tracks go, sizes are clamped, frames padded or cut", () => {
    const n = normaliseTracks({ move: [["ab", "abcdef"], ["x"]], idle: [], dance: [["zzzzzzz"]], jump: [["j"]] });
    expect(Object.keys(n.tracks)).toEqual(["move", "jump"]);
    expect([n.w, n.h]).toEqual([6, 2]);
    expect(text(n.tracks.move![1]!)).toEqual(["x     ", "      "]);
    const tiny = normaliseTracks({ idle: [["a"]] });
    expect([tiny.w, tiny.h]).toEqual([4, 2]);
    expect(text(tiny.tracks.move![0]!)).toEqual(["    ", "    "]);
    const huge = normaliseTracks({ move: [Array(20).fill("#".repeat(50))] });
    expect([huge.w, huge.h]).toEqual([40, 16]);
    expect(huge.tracks.move![0]![15]!.length).toBe(40);
  });

  it("copies a catalogue creature under its own motion name and as a copy", () => {
    const spider = CREATURES.find((c) => c.motion === "dangler")!;
    const duck = CREATURES.find((c) => c.motion === "surface")!;
    expect(fromCreature(spider, CREATURE_ART[spider.id]!)).toMatchObject({ id: null, name: `${spider.title.toLowerCase()} copy`, motion: "floater" });
    expect(fromCreature(duck, CREATURE_ART[duck.id]!).motion).toBe("swimmer");
  });

  it("saves under the slug with the name trimmed and each track as lines", () => {
    const d = { ...newDoc(), name: "  My Fox! ", w: 4, h: 2, tracks: { move: [grid("/\\  ", "oo  ")], idle: [grid("zz  ", "    ")] } };
    expect(savingForm(d)).toEqual({ id: "my-fox", name: "My Fox!", facesRight: true, fps: 6, motion: "walker", anims: { move: [["/\\  ", "oo  "]], idle: [["zz  ", "    "]] } });
    expect(copyName("my fox", ["my-fox", "my-fox-2"])).toEqual({ name: "my fox 3", id: "my-fox-3" });
  });

  it("resizes every frame of every track and shifts one frame's content", () => {
    const d = { ...newDoc(), w: 3, h: 2, tracks: { move: [grid("abc", "def")], jump: [grid("ghi", "jkl")] } };
    const wider = resizeDoc(d, 4, 2);
    expect(wider.tracks.move!.map(text)).toEqual([["abc ", "def "]]);
    expect(wider.tracks.jump!.map(text)).toEqual([["ghi ", "jkl "]]);
    expect(text(resizeDoc(d, 2, 1).tracks.jump![0]!)).toEqual(["gh"]);
    const cases: [number, number, string[]][] = [
      [1, 0, [" ab", " de"]],
      [-1, 0, ["bc ", "ef "]],
      [0, 1, ["   ", "abc"]],
      [0, -1, ["def", "   "]],
    ];
    for (const [dx, dy, want] of cases) expect(text(shiftFrame(grid("abc", "def"), dx, dy)), `${dx},${dy}`).toEqual(want);
    expect(text(fitFrame([], 2, 1))).toEqual(["  "]);
  });

  it("walks back and forth, mirrored while moving against the art", () => {
    expect(walkAt(0.5, 16, true)).toEqual({ col: 4, mirrored: false });
    expect(walkAt(4, 16, true)).toEqual({ col: 16, mirrored: true });
    expect(walkAt(0.5, 16, false).mirrored).toBe(true);
    expect(walkAt(3, 40, true)).toEqual({ col: 0, mirrored: false });
  });
});

describe("model drawings", () => {
  it("finds the frames in the answer's many forms", () => {
    const cases: [string, string[][]][] = [
      ['<think>{"frames": "no"}</think>\n```json\n{"frames":[["#..#","####"]]}\n```', [["#..#", "####"]]],
      ['Sure! [["ab","cd"],["ef","gh"]] done', [["ab", "cd"], ["ef", "gh"]]],
      ['{"sprite":["ab","cd"]}', [["ab", "cd"]]],
      ['{"frames":[{"rows":["a","b"]},"c\\nd",7]}', [["a", "b"], ["c", "d"]]],
      ["no json here", []],
    ];
    for (const [answer, frames] of cases) expect(answerFrames(answer), answer).toEqual(frames);
  });

  it("checks and packs pixel frames into half blocks", () => {
    expect(packPixels(["#.", ".#", "##", ".."], 2, 2)).toEqual(["▀▄", "▀▀"]);
    // Row cut, padding with "." and the "anything else is filled" rule.
    expect(packPixels(["x_-0y", "z ·a"], 4, 1)).toEqual(["█  ▄"]);
    expect(packPixels(["##", "#"], 3, 1)).toEqual(["█▀ "]);
    expect(packPixels(["#...", "....", "#...", "...."], 4, 2)).toBeNull(); // fewer than 3 filled
    expect(packPixels(["####", "####"], 4, 1)).toBeNull(); // every pixel filled
    expect(packPixels(["####"], 4, 2)).toBeNull(); // too few rows
  });

  it("checks ASCII frames: tabs, cut lines, padding and blank frames", () => {
    expect(checkAscii(["\t/\\", "<o)"], 3, 3)).toEqual(["  /", "<o)", "   "]);
    expect(checkAscii(["ab", " "], 4, 2)).toEqual(["ab", "  "]);
    expect(checkAscii(["   ", " "], 4, 2)).toBeNull();
    expect(checkAscii(["a"], 4, 4)).toBeNull();
  });

  it("falls back to quoted pixel runs and keeps at most the asked frames", () => {
    const runs = '"####" "#..#" "####" "#..#" broken { "....';
    expect(readDrawing(runs, "pixel", 4, 2, 2)).toEqual([["█▀▀█", "█▀▀█"]]);
    const three = JSON.stringify({ frames: [["/\\"], ["\\/"], ["||"]] });
    expect(readDrawing(three, "ascii", 2, 1, 2)).toEqual([["/\\"], ["\\/"]]);
  });

  it("loads a drawing as MOVE, resizing the other tracks, naming only an unnamed sprite", () => {
    const d = { ...newDoc(), w: 2, h: 1, tracks: { move: [grid("ab")], idle: [grid("cd")] } };
    const drawn = applyDrawing(d, [["xyz"]], 4, 1, "a very long prompt about a sleepy ghost");
    expect(drawn.name).toBe("a very long prompt about a sle");
    expect(drawn.tracks.move!.map(text)).toEqual([["xyz "]]);
    expect(drawn.tracks.idle!.map(text)).toEqual([["cd  "]]);
    expect(applyDrawing({ ...d, name: "Rex" }, [["x"]], 4, 1, "fox").name).toBe("Rex");
  });

  it("chooses the default model and its options", () => {
    const m = (id: string, source: "local" | "cloud") => ({ id, label: id, source, provider_name: "P" });
    expect(defaultBrain([m("llama3", "local"), m("qwen3.5:4b", "local"), m("gemma4:12b", "local")])).toBe("gemma4:12b");
    expect(defaultBrain([m("gpt", "cloud"), m("llama3", "local")])).toBe("llama3");
    expect(defaultBrain([m("gpt", "cloud")])).toBe("gpt");
    expect(defaultBrain([])).toBe(CLAUDE);
    expect(drawOptions("gpt-oss:20b")).not.toHaveProperty("think");
    expect(drawOptions("qwen3.5:9b")).toMatchObject({ think: false, temperature: 0.7, num_ctx: 8192 });
  });
});

describe("creature browser", () => {
  beforeEach(() => localStorage.clear());

  it("numbers stored sprites from 1001, keeping numbers across visits", () => {
    expect(spriteNumbers(["a", "b"])).toEqual({ a: 1001, b: 1002 });
    expect(spriteNumbers(["b", "c"])).toEqual({ a: 1001, b: 1002, c: 1003 });
    const items = browserItems(
      CREATURES.slice(0, 2).map((c) => ({ creature: c, art: CREATURE_ART[c.id]! })),
      [{ id: "c", name: "Blob", motion: "hopper", facesRight: true, fps: 4, anims: { move: [["o"]], jump: [["O"]], idle: [["."]] } }],
      spriteNumbers(["c"]),
    );
    expect(items.map((i) => [i.number, i.category])).toEqual([
      [1, "BUILT-IN"],
      [2, "BUILT-IN"],
      [1003, "YOURS"],
    ]);
    expect(items[2]).toMatchObject({ title: "BLOB", tags: ["hopper", "yours", "idle", "jump"], blurb: "hopper, 1 frames at 4 fps. Saved in ~/.morrowvane/sprites." });
  });
});

describe("the frame strip's edits", () => {
  const f = (ch: string): Grid => [[ch]];
  const strip = [f("a"), f("b"), f("c")];
  const names = (e: { list: Grid[] | undefined; at: number }) => ({ list: e.list?.map((g) => g[0]![0]), at: e.at });
  it.each([
    ["a frame added after the shown one is shown", frameAfter(strip, 0, f("x")), ["a", "x", "b", "c"], 1],
    ["a frame added after the last goes at the end", frameAfter(strip, 2, f("x")), ["a", "b", "c", "x"], 3],
    ["deleting shows the frame before", withoutFrame(strip, 2), ["a", "b"], 1],
    ["deleting the first shows the new first", withoutFrame(strip, 0), ["b", "c"], 0],
    ["deleting a track's only frame removes the track", withoutFrame([f("a")], 0), undefined, 0],
    ["moving left swaps with the one before and follows it", movedFrame(strip, 1, -1), ["b", "a", "c"], 0],
    ["moving right swaps with the one after and follows it", movedFrame(strip, 1, 1), ["a", "c", "b"], 2],
  ])("%s", (_, edit, list, at) => {
    expect(names(edit)).toEqual({ list, at });
  });

  it("never changes the strip it was given", () => {
    movedFrame(strip, 0, 1);
    withoutFrame(strip, 1);
    frameAfter(strip, 1, f("x"));
    expect(strip.map((g) => g[0]![0])).toEqual(["a", "b", "c"]);
  });
});
