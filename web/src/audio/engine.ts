// The page's one audio engine: a source (the built-in groove, the microphone, a file, or what
// the computer plays, captured by the back end) analysed into live numbers (audio/analysis.ts).
// Every start and stop begins a new generation; a step of an older one changes nothing.

import { call, channel, CommandError, type Channel } from "../client/index";
import { Store } from "../client/store";
import { Analyzer, type AnalysisFrame } from "./analysis";
import { renderGroove } from "./groove";

export type Source = "DEMO" | "MIC" | "FILE" | "SYSTEM";
export const SOURCES: Source[] = ["DEMO", "MIC", "FILE", "SYSTEM"];
export type Problem = "none" | "mic" | "system" | "unavailable" | "file" | "other";

export interface EngineState {
  status: string;
  problem: Problem;
  live: boolean;
  fileName: string;
  filePlaying: boolean;
  current: Source | null;
}

export const audioEngine = new Store<EngineState>({
  status: "stopped",
  problem: "none",
  live: false,
  fileName: "",
  filePlaying: false,
  current: null,
});

export interface AudioControl {
  source: Source;
  vizOpen: boolean;
  consentFor: Source | null;
}
export const audioControl = new Store<AudioControl>({ source: "DEMO", vizOpen: false, consentFor: null });

type Platform = "mac" | "windows" | "linux";
export function platform(ua: string = typeof navigator === "undefined" ? "" : navigator.userAgent): Platform {
  if (ua.includes("Mac")) return "mac";
  if (ua.includes("Win")) return "windows";
  return "linux";
}

export function micHelp(p: Platform = platform()): string {
  if (p === "mac") return "System Settings › Privacy & Security › Microphone: enable Morrowvane, then RETRY.";
  if (p === "windows") return "Settings › Privacy & security › Microphone: allow microphone access and desktop apps, then RETRY.";
  return "Allow microphone access for Morrowvane in your desktop / PipeWire / PulseAudio permission settings, check the input device in your sound settings, then RETRY.";
}

export function systemHelp(p: Platform = platform()): string {
  if (p === "mac")
    return "System Settings › Privacy & Security › Screen & System Audio Recording: enable Morrowvane, then RETRY (macOS may ask you to quit and reopen Morrowvane).";
  return "Allow Morrowvane to capture audio in your system sound settings, then RETRY.";
}

const analyzer = new Analyzer();
let generation = 0;
let cleanups: (() => void)[] = [];
let context: AudioContext | null = null;
let file: File | null = null;
let media: HTMLAudioElement | null = null;
let sessionCounter = 0;
let hiddenTimer: ReturnType<typeof setTimeout> | null = null;
let pausedByHiding = false;
let installedRules = 0;
let suspendedByHiding = false;

const patch = (p: Partial<EngineState>) => audioEngine.patch(p);
const fail = (status: string, problem: Problem) => patch({ status, problem, live: false });
const current = (gen: number) => gen === generation;

export function snapshot(): AnalysisFrame {
  return analyzer.published;
}

export function stop(): void {
  generation += 1;
  for (const fn of cleanups.splice(0)) {
    try {
      fn();
    } catch {
      // a clean-up of something already gone
    }
  }
  if (context) void context.close().catch(() => {});
  context = null;
  media = null;
  patch({ status: "stopped", live: false, current: null, problem: "none", filePlaying: false });
}

export function start(source: Source): Promise<void> {
  if (audioEngine.get().current === source) return Promise.resolve();
  return restart(source);
}

export async function restart(source: Source): Promise<void> {
  stop();
  analyzer.reset();
  const gen = generation;
  patch({ current: source });
  if (source === "SYSTEM") return startSystem(gen);
  const graph = openGraph(gen, source === "FILE" ? 1 : 0);
  if (!graph) return;
  if (source === "DEMO") {
    const samples = renderGroove(graph.ctx.sampleRate);
    const full = graph.ctx.createBuffer(1, samples.length, graph.ctx.sampleRate);
    full.copyToChannel(samples, 0);
    const node = graph.ctx.createBufferSource();
    node.buffer = full;
    node.loop = true;
    node.connect(graph.analyser);
    node.start();
    cleanups.push(() => node.disconnect());
    return ensureRunning(gen, graph.ctx, "LIVE · synthetic groove");
  }
  if (source === "MIC") return startMic(gen, graph);
  return startFile(gen, graph);
}

interface Graph {
  ctx: AudioContext;
  analyser: AnalyserNode;
}

function openGraph(gen: number, gain: number): Graph | null {
  const AC = typeof window === "undefined" ? undefined : window.AudioContext;
  if (!AC) {
    fail("Web Audio is not available in this webview", "other");
    return null;
  }
  const ctx = new AC({ latencyHint: "interactive" });
  context = ctx;
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  analyser.smoothingTimeConstant = 0;
  const out = ctx.createGain();
  out.gain.value = gain;
  analyser.connect(out);
  out.connect(ctx.destination);
  const db = new Float32Array(1024);
  const wave = new Float32Array(2048);
  const mags = new Float32Array(1026);
  const period = Math.max(10, Math.round((1024 / ctx.sampleRate) * 1000));
  const timer = setInterval(() => {
    if (!current(gen) || ctx.state !== "running" || document.hidden) return;
    analyser.getFloatFrequencyData(db);
    analyser.getFloatTimeDomainData(wave);
    for (let i = 0; i < 1024; i++) mags[i] = Math.pow(10, (db[i] as number) / 20) / 0.21;
    analyzer.step(wave, mags, ctx.sampleRate, ctx.currentTime);
  }, period);
  cleanups.push(() => clearInterval(timer));
  return { ctx, analyser };
}

async function ensureRunning(gen: number, ctx: AudioContext, label: string): Promise<void> {
  await Promise.race([ctx.resume().catch(() => {}), new Promise((r) => setTimeout(r, 300))]);
  if (!current(gen)) return;
  if (ctx.state === "running") {
    patch({ status: label, live: true, problem: "none" });
    return;
  }
  patch({ status: "click anywhere to start audio", live: false });
  const wake = () => {
    void ctx.resume().then(() => {
      if (current(gen) && ctx.state === "running") patch({ status: label, live: true, problem: "none" });
    });
  };
  window.addEventListener("pointerdown", wake, { once: true });
  window.addEventListener("keydown", wake, { once: true });
  cleanups.push(() => {
    window.removeEventListener("pointerdown", wake);
    window.removeEventListener("keydown", wake);
  });
}

async function startMic(gen: number, graph: Graph): Promise<void> {
  if (!navigator.mediaDevices?.getUserMedia) return fail("microphone capture is not available in this webview", "other");
  patch({ status: "waiting for microphone permission…" });
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
  } catch (e) {
    if (!current(gen)) return;
    const name = (e as { name?: string }).name ?? "";
    if (["NotAllowedError", "SecurityError", "PermissionDeniedError"].includes(name)) return fail("microphone access denied", "mic");
    if (["NotFoundError", "OverconstrainedError"].includes(name)) return fail("no microphone found: connect an input device", "other");
    if (["NotReadableError", "AbortError"].includes(name))
      return fail("microphone is busy or unavailable (another app may be using it)", "other");
    return fail(`microphone failed: ${(e as Error).message ?? String(e)}`, "other");
  }
  const stopTracks = () => stream.getTracks().forEach((t) => t.stop());
  if (!current(gen)) return stopTracks();
  const node = graph.ctx.createMediaStreamSource(stream);
  node.connect(graph.analyser);
  for (const t of stream.getTracks()) t.addEventListener("ended", () => current(gen) && fail("microphone was disconnected", "other"));
  cleanups.push(() => {
    node.disconnect();
    stopTracks();
  });
  return ensureRunning(gen, graph.ctx, "LIVE · microphone");
}

async function startFile(gen: number, graph: Graph): Promise<void> {
  if (!file) return fail("choose an audio file to visualise", "none");
  const url = URL.createObjectURL(file);
  const el = new Audio(url);
  el.loop = true;
  media = el;
  const name = file.name;
  const node = graph.ctx.createMediaElementSource(el);
  node.connect(graph.analyser);
  el.addEventListener("play", () => current(gen) && patch({ filePlaying: true }));
  el.addEventListener("pause", () => current(gen) && patch({ filePlaying: false }));
  el.addEventListener("error", () => current(gen) && fail("cannot decode this file (try mp3, wav, ogg, m4a or flac)", "file"));
  cleanups.push(() => {
    el.pause();
    node.disconnect();
    URL.revokeObjectURL(url);
  });
  patch({ fileName: name });
  await Promise.race([graph.ctx.resume().catch(() => {}), new Promise((r) => setTimeout(r, 300))]);
  if (!current(gen)) return;
  try {
    await el.play();
    if (current(gen)) patch({ status: `LIVE · ${name}`, live: true, problem: "none" });
  } catch {
    if (current(gen)) patch({ status: "press PLAY to start the file", live: false });
  }
}

export function loadFile(f: File): Promise<void> {
  file = f;
  audioControl.patch({ source: "FILE" });
  return restart("FILE");
}

export function togglePlay(): void {
  const el = media;
  if (!el || audioEngine.get().current !== "FILE") return;
  const name = audioEngine.get().fileName;
  if (el.paused) {
    void context?.resume();
    void el.play().then(() => patch({ status: `LIVE · ${name}`, live: true }));
  } else {
    el.pause();
    patch({ status: `paused · ${name}`, live: false });
  }
}

/** A system frame (raw bytes, a typed view of bytes, or a list of byte values) as floats. */
export function frameFloats(message: unknown): Float32Array | null {
  let bytes: Uint8Array | null = null;
  if (message instanceof ArrayBuffer) bytes = message.byteLength >= 4 ? new Uint8Array(message) : null;
  else if (ArrayBuffer.isView(message)) bytes = new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  else if (Array.isArray(message) && message.every((v) => typeof v === "number")) bytes = Uint8Array.from(message as number[]);
  if (!bytes || bytes.byteLength < 4) return null;
  const copy = bytes.slice(0, bytes.byteLength - (bytes.byteLength % 4));
  return new Float32Array(copy.buffer);
}

async function startSystem(gen: number): Promise<void> {
  patch({ status: "starting system audio capture…" });
  const sessionId = ++sessionCounter;
  const frames: Channel<unknown> = channel<unknown>((m) => {
    if (!current(gen) || document.hidden) return;
    const f = frameFloats(m);
    if (!f || f.length < 1 + 2048 + 1026) return;
    analyzer.step(f.subarray(1, 2049), f.slice(2049, 2049 + 1026), f[0] as number, performance.now() / 1000);
  });
  try {
    await call("sysaudio_start", { sessionId, onFrame: frames });
  } catch (e) {
    frames.close();
    if (!current(gen)) return;
    const detail = e instanceof CommandError ? e.detail : e;
    const kind = (detail as { kind?: string } | null)?.kind;
    const message = (detail as { message?: string } | null)?.message ?? (e instanceof Error ? e.message : String(e));
    if (kind === "permission") return fail("system audio access denied", "system");
    if (kind === "unavailable") return fail(message, "unavailable");
    return fail(`system audio failed: ${message}`, "other");
  }
  const end = () => {
    frames.close();
    void call("sysaudio_stop", { sessionId }).catch(() => {});
  };
  if (!current(gen)) return end();
  cleanups.push(end);
  patch({ status: "LIVE · system audio", live: true, problem: "none" });
}

export function setHidden(hidden: boolean): void {
  const src = audioEngine.get().current;
  if (hidden) {
    if (src === "SYSTEM" && !hiddenTimer) {
      hiddenTimer = setTimeout(() => {
        hiddenTimer = null;
        if (audioEngine.get().current !== "SYSTEM") return;
        stop();
        pausedByHiding = true;
        patch({ status: "system audio paused while the window is hidden" });
      }, 30_000);
    } else if (src && src !== "FILE" && context?.state === "running") {
      suspendedByHiding = true;
      void context.suspend();
    }
    return;
  }
  if (hiddenTimer) clearTimeout(hiddenTimer);
  hiddenTimer = null;
  if (pausedByHiding) {
    pausedByHiding = false;
    void restart("SYSTEM");
  } else if (suspendedByHiding) {
    suspendedByHiding = false;
    void context?.resume();
  }
}

// ---- the backdrop's rule while the visualizer is not open ------------------------------------

export interface AutoStartSettings {
  audioBackdrop: boolean;
  reactToAudio: boolean;
}

export function needsConsent(s: AutoStartSettings, c: AudioControl = audioControl.get()): boolean {
  return s.audioBackdrop && s.reactToAudio && c.source !== "DEMO" && c.consentFor !== c.source;
}

export function grantConsent(source: Source): void {
  audioControl.patch({ consentFor: source });
}

/** What the rule wants running: a source, or nothing. */
export function autoSource(s: AutoStartSettings, c: AudioControl): Source | null {
  if (!s.audioBackdrop || !s.reactToAudio) return null;
  if (c.source === "DEMO" || c.consentFor === c.source) return c.source;
  return null;
}

/**
 * Keeps the engine in line with the backdrop while the visualizer is not open. `settings` reads
 * the backdrop's state and `subscribe` tells of its changes. Returns the uninstaller.
 */
export function installAudioAutoStart(settings: () => AutoStartSettings, subscribe: (fn: () => void) => () => void): () => void {
  let reacted = settings().reactToAudio;
  const apply = () => {
    const s = settings();
    if (reacted && !s.reactToAudio && audioControl.get().consentFor !== null) audioControl.patch({ consentFor: null });
    reacted = s.reactToAudio;
    const c = audioControl.get();
    if (c.vizOpen) return;
    const want = autoSource(s, c);
    if (want) void start(want);
    else if (audioEngine.get().current !== null) stop();
  };
  const off1 = subscribe(apply);
  const off2 = audioControl.subscribe(apply);
  installedRules += 1;
  apply();
  return () => {
    installedRules -= 1;
    off1();
    off2();
  };
}

/** The visualizer page opens (it drives the engine) or closes (the rule decides at once). */
export function setVizOpen(open: boolean): void {
  audioControl.patch({ vizOpen: open });
  // With the rule installed its subscription has decided already; without it nothing may run.
  if (!open && installedRules === 0) stop();
}
