import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { runInNewContext } from "node:vm";
import { beforeEach, describe, expect, it } from "vitest";
import { appearanceVars, applyAppearance, DEFAULT_APPEARANCE, mergePatch, sanitise, VARS_KEY } from "./appearance";
import { contrast, customPalette, mix, PALETTES, paletteFor, TEXT_CONTRAST } from "./palettes";

describe("sanitising a stored appearance", () => {
  it("clamps, validates and falls back field by field", () => {
    const a = sanitise({
      palette: "no-such",
      custom: { bg: "#fff", accent: "#00ff00", secondary: 3 },
      backdrop: "lava",
      shaderSpeed: 5,
      veskSpeed: Number.NaN,
      backdropStrength: -1,
      scanlines: 0.5,
      crt: "yes",
      shaderPause: false,
    });
    expect(a.palette).toBe("vesk");
    expect(a.custom.bg).toBe(DEFAULT_APPEARANCE.custom.bg);
    expect(a.custom.accent).toBe("#00FF00");
    expect(a.custom.secondary).toBe(DEFAULT_APPEARANCE.custom.secondary);
    expect(a.backdrop).toBe("vesk-sparks");
    expect(a.shaderSpeed).toBe(2);
    expect(a.veskSpeed).toBe(1);
    expect(a.backdropStrength).toBe(0);
    expect(a.scanlines).toBe(0.5);
    expect(a.crt).toBe(false);
    expect(a.pauseWhenBusy).toBe(false);
    expect(sanitise("junk")).toEqual(DEFAULT_APPEARANCE);
  });
});

describe("backdrop strength follows the backdrop's weight", () => {
  const at = (backdrop: string, backdropStrength: number) => ({ ...DEFAULT_APPEARANCE, backdrop, backdropStrength });
  it.each([
    ["none 0.35 → shader raises to 0.8", at("none", 0.35), { backdrop: "shader" }, 0.8],
    ["shader 0.8 → matrix lowers to 0.35", at("shader", 0.8), { backdrop: "matrix" }, 0.35],
    ["a patch with both keeps the given strength", at("none", 0.35), { backdrop: "shader", backdropStrength: 0.5 }, 0.5],
    ["light to light leaves it", at("matrix", 0.9), { backdrop: "fire" }, 0.9],
  ])("%s", (_n, cur, patch, strength) => {
    expect(mergePatch(cur, patch).backdropStrength).toBe(strength);
  });
});

describe("palettes", () => {
  it("derives the vesk palette, with violet at the end of its brand gradient", () => {
    const p = paletteFor("vesk", DEFAULT_APPEARANCE.custom);
    expect(p.sidebar).toBe(mix("#120B08", "#241610", 0.5));
    expect(p.sidebar).toBe("#1B110C");
    expect(p.tex).toBe("1");
    expect(paletteFor("deep-sea", DEFAULT_APPEARANCE.custom).tex).toBe("0");
  });

  it("mixes channels rounding half up", () => {
    expect(mix("#000000", "#010101", 0.5)).toBe("#010101");
    expect(mix("#FF0000", "#0000FF", 0.25)).toBe("#BF0040");
  });

  it("makes a light custom palette from a white background", () => {
    const p = customPalette({ ...DEFAULT_APPEARANCE.custom, bg: "#FFFFFF" });
    expect(p.light).toBe(true);
    expect(p.fg).toBe("#000000");
    expect(p.shade).toBe("#737373");
    expect(p.red).toBe("#FF6B73");
  });

  it("applies the variables to the root and keeps them for the next start", () => {
    const root = document.createElement("div");
    applyAppearance({ ...DEFAULT_APPEARANCE, palette: "invert", backdrop: "none" }, root);
    expect(root.style.getPropertyValue("--base")).toBe("#F6F6F6");
    expect(root.style.getPropertyValue("--panel-a")).toBe("0.94");
    expect(root.getAttribute("data-light")).toBe("1");
    const saved = JSON.parse(localStorage.getItem(VARS_KEY) ?? "{}");
    expect(saved.light).toBe(true);
    expect(saved.vars["--shade"]).toBe("#737373");
  });
});

describe("the boot script", () => {
  const code = readFileSync(resolve(__dirname, "../../public/boot-vars.js"), "utf8");

  function boot(stored: string | null) {
    const props: Record<string, string> = {};
    const attrs: Record<string, string> = {};
    const root = {
      style: { setProperty: (k: string, v: string) => (props[k] = v) },
      setAttribute: (k: string, v: string) => (attrs[k] = v),
    };
    const sandbox = {
      localStorage: { getItem: (k: string) => (k === VARS_KEY ? stored : null) },
      document: { documentElement: root },
    };
    runInNewContext(code, Object.assign(sandbox, { this: sandbox }), { filename: "boot-vars.js" });
    return { props, attrs };
  }

  beforeEach(() => localStorage.clear());

  it("paints the saved palette before the app loads", () => {
    const { vars, light } = appearanceVars({ ...DEFAULT_APPEARANCE, palette: "matrix" });
    const { props, attrs } = boot(JSON.stringify({ vars, light }));
    expect(props["--mint"]).toBe("#00FF45");
    expect(props["--fx-strength"]).toBe("0.8");
    expect(attrs["data-light"]).toBe("0");
    expect(props["color-scheme"]).toBe("dark");
  });

  it("sets only custom properties with text values, and survives junk", () => {
    const { props } = boot(JSON.stringify({ vars: { "--mint": "#123456", color: "red", "--x": 5 }, light: true }));
    expect(props).toEqual({ "--mint": "#123456", "color-scheme": "light" });
    expect(boot("{not json").props).toEqual({});
    expect(boot(null).props).toEqual({});
  });
});

describe("text contrast", () => {
  it.each([
    ["black on white", "#000000", "#FFFFFF", 21],
    ["a colour on itself", "#968A81", "#968A81", 1],
    ["#777 on white, just under AA", "#777777", "#FFFFFF", 4.48],
    ["the old dim on the vesk panel", "#5B514B", "#241610", 2.27],
  ])("%s", (_n, a, b, ratio) => {
    expect(contrast(a, b)).toBeCloseTo(ratio, 2);
    expect(contrast(b, a)).toBeCloseTo(ratio, 2);
  });

  const customs = [
    ["custom, dark", DEFAULT_APPEARANCE.custom],
    ["custom, white", { ...DEFAULT_APPEARANCE.custom, bg: "#FFFFFF" }],
    ["custom, dark grey", { ...DEFAULT_APPEARANCE.custom, bg: "#333333" }],
  ] as const;
  it.each([...PALETTES.filter((p) => p.id !== "custom").map((p) => [p.id, DEFAULT_APPEARANCE.custom] as const), ...customs])(
    "%s: muted and dim text read on every background, muted no fainter than dim",
    (id, custom) => {
      const p = paletteFor(id.startsWith("custom") ? "custom" : id, custom);
      for (const bg of [p.base, p.sidebar, p.panel, p.panelHi]) {
        expect(contrast(p.muted, bg)).toBeGreaterThanOrEqual(TEXT_CONTRAST);
        expect(contrast(p.dim, bg)).toBeGreaterThanOrEqual(TEXT_CONTRAST);
      }
      expect(contrast(p.muted, p.base)).toBeGreaterThanOrEqual(contrast(p.dim, p.base));
    },
  );

  it("keeps the vesk hue: dim is lifted toward the text colour, not to grey", () => {
    const p = paletteFor("vesk", DEFAULT_APPEARANCE.custom);
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(p.dim.slice(i, i + 2), 16)) as [number, number, number];
    expect(r).toBeGreaterThan(g);
    expect(g).toBeGreaterThan(b);
  });
});
