import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";

// Backdrops and the appearance page's galleries in Chromium with SwiftShader's WebGL.

const VESK: [string, number][] = [
  ["vesk-oxidation", 5], ["vesk-kessel", 4], ["vesk-sparks", 3], ["vesk-molten", 5], ["vesk-filings", 3],
  ["vesk-lightning", 4], ["vesk-clockwork", 5], ["vesk-anvil", 4], ["vesk-chains", 4], ["vesk-patina", 4],
  ["vesk-rain", 4], ["vesk-chladni", 4], ["vesk-ferrofluid", 4], ["vesk-wren", 4], ["vesk-ironaudio", 4],
  ["vesk-murmuration", 4], ["vesk-pour", 4],
];

/** Watches the page's WebGL contexts (made and given back) and its animation-frame requests. A
 *  worker counts as the one context it holds (the shader gallery draws in one) until it ends. */
const WATCH = () => {
  const w = window as unknown as { __gl: { made: number; lost: number }; __raf: number };
  w.__gl = { made: 0, lost: 0 };
  w.__raf = 0;
  const Base = window.Worker;
  window.Worker = class extends Base {
    constructor(url: string | URL, options?: WorkerOptions) {
      super(url, options);
      w.__gl.made++;
    }
    override terminate() {
      w.__gl.lost++;
      super.terminate();
    }
  };
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
    const ctx = (get as (this: HTMLCanvasElement, ...a: unknown[]) => unknown).call(this, kind, ...rest);
    if (ctx && (kind === "webgl" || kind === "webgl2") && !(this as unknown as { __counted?: boolean }).__counted) {
      (this as unknown as { __counted?: boolean }).__counted = true;
      w.__gl.made++;
      this.addEventListener("webglcontextlost", () => w.__gl.lost++);
    }
    return ctx;
  } as typeof get;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => {
    w.__raf++;
    return raf(cb);
  };
};

const liveContexts = (page: Page) => page.evaluate(() => {
  const g = (window as unknown as { __gl: { made: number; lost: number } }).__gl;
  return g.made - g.lost;
});
const rafCount = (page: Page) => page.evaluate(() => (window as unknown as { __raf: number }).__raf);
const frames = (page: Page) => page.locator(".backdrop").evaluate((el) => Number((el as HTMLElement).dataset.frames ?? "0"));

/** How many distinct colours a canvas holds (read through a 2D copy, so it works for WebGL too). */
function distinctColours(page: Page, selector: string): Promise<number[]> {
  return page.evaluate((selector) => {
    return [...document.querySelectorAll<HTMLCanvasElement>(selector)].map((c) => {
      const copy = document.createElement("canvas");
      copy.width = c.width;
      copy.height = c.height;
      const ctx = copy.getContext("2d") as CanvasRenderingContext2D;
      ctx.drawImage(c, 0, 0);
      const d = ctx.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set<number>();
      for (let i = 0; i < d.length; i += 4) seen.add(((d[i] as number) << 16) | ((d[i + 1] as number) << 8) | (d[i + 2] as number));
      return seen.size;
    });
  }, selector);
}

/** The most distinct colours a WebGL canvas shows over a dozen animation frames, read back in the
 *  frame it is drawn in (the loop's own callback runs first in the frames where it draws). */
function coloursOverFrames(page: Page, selector: string): Promise<number> {
  return page.locator(selector).evaluate(async (el) => {
    const c = el as HTMLCanvasElement;
    const copy = document.createElement("canvas");
    copy.width = c.width;
    copy.height = c.height;
    const ctx = copy.getContext("2d") as CanvasRenderingContext2D;
    let best = 0;
    for (let k = 0; k < 12; k++) {
      await new Promise((r) => requestAnimationFrame(r));
      ctx.drawImage(c, 0, 0);
      const d = ctx.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set<number>();
      for (let i = 0; i < d.length; i += 4) seen.add(((d[i] as number) << 16) | ((d[i + 1] as number) << 8) | (d[i + 2] as number));
      best = Math.max(best, seen.size);
    }
    return best;
  });
}

async function go(page: Page, name: string) {
  await page.getByRole("link", { name, exact: true }).click();
}

async function watchedPage(mv: ReturnType<typeof useProgram>, before?: (p: Page) => Promise<unknown>): Promise<{ page: Page; console: string[] }> {
  const page = await mv.page();
  const lines: string[] = [];
  page.on("console", (m) => lines.push(m.text()));
  await page.addInitScript(WATCH);
  await before?.(page);
  await page.reload();
  await page.locator("nav[aria-label='Pages']").waitFor();
  return { page, console: lines };
}

describe("backdrops", () => {
  const mv = useProgram({ webgl: true });

  it("draws all 21 shader previews and 17 effect previews with one context and no context loss", async () => {
    const { page, console } = await watchedPage(mv);
    await go(page, "APPEARANCE");
    await expect.poll(() => page.locator(".shader-preview[data-drawn='1']").count(), { timeout: 60_000 }).toBe(21);
    await expect.poll(() => page.locator(".fx-preview[data-drawn='1']").count(), { timeout: 60_000 }).toBe(17);
    for (const [i, n] of (await distinctColours(page, ".shader-preview")).entries()) expect(n, `shader preview ${i}`).toBeGreaterThan(1);
    for (const [i, n] of (await distinctColours(page, ".fx-preview")).entries()) expect(n, `effect preview ${i}`).toBeGreaterThan(1);
    // The gallery's one context (the default backdrop is an effect: a 2D canvas).
    expect(await liveContexts(page)).toBe(1);
    expect(console.filter((l) => /WebGL|context/i.test(l))).toEqual([]);

    // Leaving the page gives the context back and stops the previews' loops.
    await page.locator("[data-backdrop-card='none']").click();
    await go(page, "SETTINGS");
    await expect.poll(() => liveContexts(page)).toBe(0);
    await page.waitForTimeout(300);
    const before = await rafCount(page);
    await page.waitForTimeout(2000);
    expect(await rafCount(page)).toBe(before);
    await page.close();
  });

  it("a shader that does not compile logs and draws nothing; the others still draw", async () => {
    // The gallery compiles in its worker: its script is served with one program broken.
    const { page, console } = await watchedPage(mv, (p) =>
      p.route(/\/assets\/shaderWorker-[^/]*\.js$/, async (route) => {
        const r = await route.fetch();
        const body = await r.text();
        expect(body).toContain("0.08 / dot(p - c, p - c)");
        await route.fulfill({ response: r, body: body.replace("0.08 / dot(p - c, p - c)", "0.08 / dot(p - c, p - c) this is not GLSL") });
      }),
    );
    await go(page, "APPEARANCE");
    await expect.poll(() => page.locator(".shader-preview[data-drawn='1']").count(), { timeout: 60_000 }).toBe(20);
    await page.waitForTimeout(500);
    expect(await page.locator(".shader-card[data-shader='metaballs'] .shader-preview[data-drawn='1']").count()).toBe(0);
    expect(console.some((l) => l.startsWith("[shader metaballs]"))).toBe(true);
    await page.close();
  });

  it("renders every effect at its grid size and the shader at half size, each not blank", async () => {
    const { page } = await watchedPage(mv);
    await go(page, "APPEARANCE");
    const { w, h } = await page.evaluate(() => ({ w: document.querySelector(".backdrop")!.clientWidth, h: document.querySelector(".backdrop")!.clientHeight }));
    for (const [id, cell] of VESK) {
      await page.locator(`[data-vesk='${id}']`).click();
      await expect.poll(() => page.locator(`.backdrop[data-backdrop='${id}'] canvas`).count()).toBe(1);
      await expect.poll(() => frames(page)).toBeGreaterThan(2);
      const size = await page.locator(".backdrop canvas").evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height]);
      expect(size, id).toEqual([Math.max(32, Math.round(w / cell)), Math.max(24, Math.round(h / cell))]);
      expect((await distinctColours(page, ".backdrop canvas"))[0], id).toBeGreaterThan(1);
    }
    await page.locator(".shader-card[data-shader='lava-flow']").click();
    await expect.poll(() => frames(page)).toBeGreaterThan(2);
    const size = await page.locator(".backdrop canvas").evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height]);
    expect(size).toEqual([Math.round(w / 2), Math.round(h / 2)]);
    const most = await coloursOverFrames(page, ".backdrop canvas");
    expect(most).toBeGreaterThan(1);

    // A hidden document draws no backdrop frame.
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.waitForTimeout(200);
    const hidden = await frames(page);
    await page.waitForTimeout(1500);
    expect(await frames(page)).toBe(hidden);
    await page.close();
  });

  it("falls back to none when the module is not served", async () => {
    const { page, console } = await watchedPage(mv, async (p) => {
      // An effects-module backdrop stored, then the module not served.
      await bridgeCall(p, "set_setting", { key: "appearance", value: { backdrop: "vesk-molten" } });
      await p.evaluate(() => localStorage.removeItem("mv.appearance"));
      await p.route("**/veskfx.wasm", (r) => r.fulfill({ status: 404, body: "" }));
    });
    await go(page, "APPEARANCE");
    await expect.poll(() => page.locator(".backdrop").getAttribute("data-backdrop")).toBe("none");
    expect(console.some((l) => l.startsWith("[veskfx] WebAssembly backdrop unavailable, falling back to NONE:"))).toBe(true);
    await expect.poll(() => page.getByText("WebAssembly could not be loaded in this window; Vesk FX backdrops are disabled.").count()).toBe(1);
    expect(console.some((l) => l.startsWith("[veskfx] preview unavailable:"))).toBe(true);
    // The rest of the page still works.
    await page.locator("[data-palette='neon']").click();
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--base").trim())).toBe("#05070B");
    await page.close();
  });

  it("under reduced motion draws one still frame and then none", async () => {
    const { page } = await watchedPage(mv, (p) => p.emulateMedia({ reducedMotion: "reduce" }));
    for (const id of ["vesk-molten", "matrix", "shader"]) {
      // The stored setting wins over local storage once it is read.
      const rec = await page.evaluate(() => JSON.parse(localStorage.getItem("mv.appearance") ?? "{}") as Record<string, unknown>);
      await bridgeCall(page, "set_setting", { key: "appearance", value: { ...rec, backdrop: id } });
      await page.evaluate((id) => localStorage.setItem("mv.appearance", JSON.stringify({ ...JSON.parse(localStorage.getItem("mv.appearance") ?? "{}"), backdrop: id })), id);
      await page.reload();
      await expect.poll(() => page.locator(".backdrop").getAttribute("data-backdrop")).toBe(id);
      await expect.poll(() => frames(page)).toBeGreaterThan(0);
      const first = await frames(page);
      await page.waitForTimeout(2000);
      expect(await frames(page), id).toBe(first);
      expect(first, id).toBeLessThanOrEqual(2);
    }
    await page.close();
  });

  it("draws the visualizer's audio effects from the module, 320 pixels wide", async () => {
    const page = await mv.page();
    await go(page, "VISUALIZER");
    await page.getByRole("group", { name: "MODE" }).getByRole("button", { name: "FERROFLUID", exact: true }).click();
    const canvas = page.locator("canvas[data-effect='vesk-ferrofluid']");
    await canvas.waitFor();
    await expect.poll(() => canvas.evaluate((c) => (c as HTMLCanvasElement).width)).toBe(320);
    const h = await canvas.evaluate((c) => (c as HTMLCanvasElement).height);
    expect(h >= 96 && h <= 480).toBe(true);
    await expect.poll(async () => (await distinctColours(page, "canvas[data-effect='vesk-ferrofluid']"))[0]).toBeGreaterThan(1);
    await expect.poll(() => page.locator(".viz-bar").textContent()).toMatch(new RegExp(`FERROFLUID · 320×${h} · frame \\d+ · \\d+\\.\\d\\d ms/frame`));
    await page.close();
  });

  it("keeps the visualizer's beat flash dark under reduced motion", async () => {
    const flashes = async (reduce: boolean) => {
      const page = await mv.page();
      await page.emulateMedia({ reducedMotion: reduce ? "reduce" : "no-preference" });
      await page.goto(new URL(mv.program.url).origin + "/visualizer");
      await page.getByRole("button", { name: "DEMO", exact: true }).click();
      // The page's audio starts on a click in it, once the engine asks for one.
      await expect.poll(async () => /LIVE|click anywhere/.test((await page.locator(".viz-hud").textContent()) ?? "")).toBe(true);
      if ((await page.locator(".viz-hud").textContent())?.includes("click anywhere")) await page.locator(".viz-screen").click();
      await expect.poll(() => page.locator(".viz-hud").textContent()).toContain("DEMO · LIVE");
      const seen = new Set<string>();
      for (let i = 0; i < 40; i++) {
        seen.add(await page.locator(".viz-flash").evaluate((el) => (el as HTMLElement).style.opacity || "0"));
        await page.waitForTimeout(50);
      }
      await page.close();
      return seen;
    };
    // The groove's beats flash the stage, except under reduced motion.
    expect([...(await flashes(false))].some((o) => Number(o) > 0)).toBe(true);
    expect([...(await flashes(true))]).toEqual(["0"]);
  });

  it("draws the studio's TRIP modes through the glyph atlas", async () => {
    const page = await mv.page();
    await page.goto(new URL(mv.program.url).origin + "/studio");
    await page.getByRole("radio", { name: "TRIP" }).click();
    const canvas = page.locator("canvas.trip-canvas");
    await canvas.waitFor();
    for (const name of ["1 WORMHOLE", "4 FRACTAL"]) {
      await page.getByRole("option", { name }).click();
      await expect.poll(() => canvas.getAttribute("aria-label")).toBe(`TRIP: ${name.slice(2)}`);
      const most = await coloursOverFrames(page, "canvas.trip-canvas");
      expect(most, name).toBeGreaterThan(10);
    }
    await expect.poll(() => page.locator(".stage-stats").textContent()).toMatch(/^FRACTAL · \d+×\d+ · \d+ fps · \d+\.\d\d ms\/frame$/);
    // Auto-cycle is off again once a mode is chosen.
    await page.getByRole("button", { name: "AUTO-CYCLE" }).click();
    await expect.poll(() => page.getByRole("button", { name: "AUTO-CYCLE ✓" }).count()).toBe(1);
    await page.getByRole("option", { name: "2 KALEIDOSCOPE" }).click();
    await expect.poll(() => page.getByRole("button", { name: "AUTO-CYCLE", exact: true }).count()).toBe(1);
    await page.close();
  });
});
