import { beforeEach, describe, expect, it } from "vitest";
import { audioControl, audioEngine, autoSource, frameFloats, installAudioAutoStart, needsConsent, restart, setVizOpen } from "./engine";

beforeEach(() => {
  audioControl.set({ source: "DEMO", vizOpen: false, consentFor: null });
});

describe("audio engine", () => {
  it("reads frames from bytes, typed views and lists, and nothing else", () => {
    const f = new Float32Array([48000, 1, 2]);
    expect(Array.from(frameFloats(f.buffer) ?? [])).toEqual([48000, 1, 2]);
    expect(Array.from(frameFloats(new Uint8Array(f.buffer)) ?? [])).toEqual([48000, 1, 2]);
    expect(Array.from(frameFloats(Array.from(new Uint8Array(f.buffer))) ?? [])).toEqual([48000, 1, 2]);
    for (const bad of [new ArrayBuffer(2), "text", { a: 1 }, null, ["x"]]) expect(frameFloats(bad)).toBeNull();
  });

  it("runs a source for an audio backdrop only with the groove or with consent", () => {
    const on = { audioBackdrop: true, reactToAudio: true };
    expect(autoSource(on, { source: "DEMO", vizOpen: false, consentFor: null })).toBe("DEMO");
    expect(autoSource(on, { source: "MIC", vizOpen: false, consentFor: null })).toBeNull();
    expect(needsConsent(on, { source: "MIC", vizOpen: false, consentFor: null })).toBe(true);
    expect(autoSource(on, { source: "MIC", vizOpen: false, consentFor: "MIC" })).toBe("MIC");
    expect(autoSource({ ...on, reactToAudio: false }, { source: "DEMO", vizOpen: false, consentFor: null })).toBeNull();
    expect(needsConsent({ ...on, audioBackdrop: false }, { source: "MIC", vizOpen: false, consentFor: null })).toBe(false);
  });

  it("stops what the visualizer ran once it closes, unless the backdrop's rule wants it", async () => {
    setVizOpen(true);
    await restart("DEMO"); // no Web Audio here: the start fails, but the source is taken
    expect(audioEngine.get().current).toBe("DEMO");
    setVizOpen(false);
    expect(audioEngine.get().current).toBeNull();

    // With the rule installed and a backdrop that does not listen, closing stops it as well.
    let settings = { audioBackdrop: false, reactToAudio: false };
    const subs = new Set<() => void>();
    const off = installAudioAutoStart(() => settings, (fn) => (subs.add(fn), () => subs.delete(fn)));
    setVizOpen(true);
    await restart("DEMO");
    setVizOpen(false);
    expect(audioEngine.get().current).toBeNull();
    // Turning the listening off forgets the consent.
    settings = { audioBackdrop: true, reactToAudio: true };
    subs.forEach((fn) => fn());
    audioControl.patch({ consentFor: "MIC" });
    settings = { audioBackdrop: true, reactToAudio: false };
    subs.forEach((fn) => fn());
    expect(audioControl.get().consentFor).toBeNull();
    off();
  });
});
