import { describe, expect, it } from "vitest";
import { CREATURE_ART } from "./creatureArt";
import { CreaturesEngine, CREATURES, EMPTY_SCENE, mirrorFrame, PRESETS, randomScene, trackOf, type CustomSprite, type Scene } from "./creatures";
import { seededRandom } from "./effects";

const run = (scene: Scene, cols: number, rows: number, n: number, customs: CustomSprite[] = []) => {
  const e = new CreaturesEngine();
  return Array.from({ length: n }, () => e.produce(scene, cols, rows, 1 / 24, customs));
};

describe("creatures engine", () => {
  it("gives the same frames for the same scene, size and seed, and other frames for another seed", () => {
    for (const p of PRESETS) {
      expect(run(p.scene, 90, 26, 50), p.name).toEqual(run(p.scene, 90, 26, 50));
      expect(run(p.scene, 90, 26, 50), p.name).not.toEqual(run({ ...p.scene, seed: 8 }, 90, 26, 50));
    }
  });

  it("keeps every line within the grid, which is at least 20 × 8", () => {
    for (const [cols, rows] of [[90, 26], [20, 8], [5, 3], [200, 60]] as const) {
      for (const p of PRESETS)
        for (const text of run(p.scene, cols, rows, 60)) {
          const lines = text.split("\n");
          expect(lines.length, `${p.name} ${cols}×${rows}`).toBe(Math.max(rows, 8));
          for (const l of lines) expect([...l].length, `${p.name} ${cols}×${rows}`).toBe(Math.max(cols, 20));
        }
    }
  });

  it("leaves water creatures out without water and brings them in when the water rises", () => {
    const fishArt = (CREATURE_ART.fish!.anims.move as string[][]).flat();
    const scene: Scene = { ...EMPTY_SCENE, counts: { fish: 5, shark: 1 } };
    const dry = run(scene, 80, 24, 30).join("\n");
    // Only the ground line: no art of any kind.
    expect(dry.replace(/[▔\s]/g, "")).toBe("");
    const wet = run({ ...scene, water: 1 }, 80, 24, 30).join("\n");
    expect(fishArt.some((f) => wet.includes(f))).toBe(true);
  });

  it("mirrors frames, pairs swapped", () => {
    const cases: [string[], string[]][] = [
      [["(o> "], [" <o)"]],
      [["/[db]{`", "pq"], ["'}[db]\\", "     pq"]],
      [["ab", "a"], ["da", " a"]],
    ];
    for (const [from, to] of cases) expect(mirrorFrame(from)).toEqual(to);
    // Mirroring twice gives the padded frame back.
    expect(mirrorFrame(mirrorFrame(["(o>", "/"]))).toEqual(["(o>", "/  "]);
  });

  it("falls back from a missing track to move, then the first track, then one space", () => {
    const only = { anims: { move: [["a"]] }, facesRight: true, fps: 4 };
    expect(trackOf(only, "jump")).toEqual([["a"]]);
    expect(trackOf({ anims: { wave: [["w"]] }, facesRight: true, fps: 4 }, "idle")).toEqual([["w"]]);
    expect(trackOf({ anims: {}, facesRight: true, fps: 4 }, "move")).toEqual([[" "]]);
  });

  it("walks a user's sprite with only a move track through a scene, never idle", () => {
    const sprite: CustomSprite = { id: "blob", name: "Blob", motion: "walker", facesRight: true, fps: 4, anims: { move: [["<##>"], ["<==>"]] } };
    const frames = run({ ...EMPTY_SCENE, custom: { blob: 2 } }, 60, 16, 200, [sprite]);
    for (const f of frames) expect(/<##>|<==>/.test(f)).toBe(true);
    // It moves: the place of its art changes.
    expect(new Set(frames.map((f) => f.indexOf("<"))).size).toBeGreaterThan(1);
    // A swimmer of the user's needs water too.
    expect(run({ ...EMPTY_SCENE, custom: { blob: 2 } }, 60, 16, 5, [{ ...sprite, motion: "swimmer" }]).join("").replace(/[▔\s]/g, "")).toBe("");
  });

  it("makes random scenes within their bounds", () => {
    const r = seededRandom(3);
    for (let i = 0; i < 200; i++) {
      const s = randomScene(r);
      expect([0, 0.35, 1]).toContain(s.water);
      expect(s.seed >= 1 && s.seed <= 999999).toBe(true);
      expect(s.scenery.length >= 3 && s.scenery.length <= 5).toBe(true);
      for (const [id, n] of Object.entries(s.counts)) {
        const c = CREATURES.find((x) => x.id === id)!;
        if (s.water === 0) expect(c.water, id).toBe(false);
        expect(n >= 1 && n <= 5).toBe(true);
      }
    }
  });
});
