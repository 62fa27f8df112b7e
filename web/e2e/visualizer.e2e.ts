import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually } from "./harness";
import { useProgram } from "./fixture";

describe("visualizer on system audio", () => {
  // A sound server of the test's own, its default output a null sink at 48 kHz; the program
  // (started next) finds it through PULSE_SERVER.
  let server: ChildProcess | null = null;
  const dir = join(process.env.TMPDIR ?? "/tmp", `mv-e2e-pulse-${process.pid}`);
  const socket = join(dir, "native");
  beforeAll(async () => {
    mkdirSync(dir, { recursive: true });
    server = spawn(
      "pulseaudio",
      ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`, "-L", "module-null-sink sink_name=e2e rate=48000"],
      // Off the session bus, where the server would claim a name only one of them may hold.
      { env: { ...process.env, PULSE_RUNTIME_PATH: dir, HOME: dir, DBUS_SESSION_BUS_ADDRESS: "", DISPLAY: "" }, stdio: "ignore", detached: true },
    );
    process.env.PULSE_SERVER = `unix:${socket}`;
    await eventually(() => existsSync(socket), (ok) => ok, "the sound server listens");
  });
  afterAll(() => {
    if (server?.pid) process.kill(-server.pid, "SIGKILL");
    delete process.env.PULSE_SERVER;
  });
  const mv = useProgram();

  it("shows the capture live and the note of a tone the computer plays", async () => {
    const page = await mv.page();
    await page.goto(new URL(mv.program.url).origin + "/visualizer");
    await page.getByRole("button", { name: "SYSTEM", exact: true }).click();
    await expect.poll(() => page.locator(".viz-status").textContent()).toBe("LIVE · system audio");
    const wav = join(dir, "tone.wav");
    spawnSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "20", "sine", "1500", "vol", "0.5"]);
    const tone = spawn("paplay", [wav], { env: { ...process.env }, stdio: "ignore" });
    try {
      await expect.poll(() => page.locator(".viz-hud").textContent(), { timeout: 20_000 }).toContain("NOTE F#6");
      expect(await page.locator(".viz-hud").textContent()).toContain("SYSTEM · LIVE");
    } finally {
      tone.kill("SIGKILL");
    }
    // Leaving the page ends the capture.
    await page.getByRole("link", { name: "PROJECTS", exact: true }).click();
    await eventually(
      () => spawnSync("pactl", ["list", "short", "source-outputs"], { env: { ...process.env }, encoding: "utf8" }).stdout.trim(),
      (out) => out === "",
      "no recording stream is left",
      3_000,
    );
    await page.close();
  });
});
