import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";

// The palette table as the look is specified: base, sidebar, panel, panelHi, mint, cyan, violet,
// amber, red, muted, dim, fg for the fixed palettes (muted and dim as lifted to 4.5:1 on the
// palette's backgrounds); base, panel, fg and the five colours of the derived ones.
const FIXED: Record<string, string[]> = {
  neon: ["#05070B", "#07090E", "#0B0F15", "#11151D", "#B0FA85", "#5CD9F0", "#B09CFA", "#FFBD52", "#FF6B73", "#9099A3", "#74808C", "#FFFFFF"],
  matrix: ["#000000", "#000602", "#000E05", "#001608", "#00FF45", "#8CFF99", "#009E2E", "#C7FF33", "#FF5247", "#65A26F", "#4C8B58", "#C7FFCC"],
  mono: ["#000000", "#090909", "#0F0F0F", "#171717", "#F7F7F7", "#CCCCCC", "#ADADAD", "#E6E6E6", "#949494", "#9A9A9A", "#818181", "#FFFFFF"],
  invert: ["#F6F6F6", "#ECECEC", "#FFFFFF", "#E6E6E6", "#0A0A0A", "#383838", "#575757", "#1F1F1F", "#6B6B6B", "#525252", "#666666", "#000000"],
};
const FIXED_VARS = ["--base", "--sidebar", "--panel", "--panel-hi", "--mint", "--cyan", "--violet", "--amber", "--red", "--muted", "--dim", "--fg"];
const DERIVED: Record<string, string[]> = {
  "carbon-neon": ["#0A0A0C", "#17171B", "#ECECF1", "#C6FF00", "#FF2BD6", "#B28CFF", "#FFB224", "#FF4565"],
  "deep-sea": ["#020C19", "#07203A", "#D4F2FF", "#16EFD0", "#B25BFF", "#FF6E9A", "#FFC15E", "#FF5F6D"],
  safelight: ["#140806", "#25100C", "#F3D9CC", "#FF4A2B", "#E8A15A", "#7FB88A", "#F2B866", "#FF7A66"],
  "desert-night": ["#1A1224", "#2A1C37", "#F1DFC9", "#F2905B", "#5FB7A8", "#B99AE0", "#E0B84A", "#FF7070"],
  greenhouse: ["#0F1F17", "#183221", "#E7F0DC", "#6FD06B", "#E57AB9", "#B9A0E8", "#E0804E", "#FF6B5E"],
  vesk: ["#120B08", "#241610", "#F5E7D8", "#FF6F2C", "#4DB8A2", "#FFD166", "#F5A524", "#FF4757"],
};
const DERIVED_VARS = ["--base", "--panel", "--fg", "--mint", "--cyan", "--violet", "--amber", "--red"];

const rootVars = (page: Page, names: string[]) =>
  page.evaluate((names) => {
    const s = getComputedStyle(document.documentElement);
    return names.map((n) => s.getPropertyValue(n).trim().toUpperCase());
  }, names);

/** The screenshot's colour at a point of the bare page, as #RRGGBB. */
async function pixel(page: Page, x: number, y: number): Promise<string> {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = c.height = 1;
    const ctx = c.getContext("2d") as CanvasRenderingContext2D;
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return `#${[d[0], d[1], d[2]].map((v) => (v as number).toString(16).padStart(2, "0")).join("").toUpperCase()}`;
  }, png.toString("base64"));
}

async function openAppearance(page: Page) {
  await page.getByRole("link", { name: "APPEARANCE", exact: true }).click();
  await page.locator(".appearance-page").waitFor();
}

// A point in the page area that no panel covers: below the last panel is scrolled away, so use
// the gap between the sidebar and the first panel's edge.
const BARE = { x: 232, y: 300 };

describe("appearance page: palettes and the stored record", () => {
  const mv = useProgram();

  it("writes each palette's colours to the root and paints the bare page in its base", async () => {
    const page = await mv.page();
    await openAppearance(page);
    await page.locator("[data-backdrop-card='none']").click();
    await page.evaluate(() => document.documentElement.style.setProperty("--fx-scan", "0"));
    for (const [id, want] of Object.entries({ ...FIXED, ...DERIVED })) {
      await page.locator(`[data-palette='${id}']`).click();
      const names = FIXED[id] ? FIXED_VARS : DERIVED_VARS;
      await expect.poll(() => rootVars(page, names)).toEqual(want);
      // Scan lines off for the pixel: they multiply the colour below them.
      if (id === "neon") await page.getByLabel(/SCANLINES/).fill("0");
      expect(await pixel(page, BARE.x, BARE.y), id).toBe(want[0]);
    }
    await page.close();
  });

  it("turns light palettes light with scan lines at 0.12, and RANDOMISE makes a custom one", async () => {
    const page = await mv.page();
    await openAppearance(page);
    await page.getByLabel(/SCANLINES/).fill("0.8");
    await page.locator("[data-palette='invert']").click();
    await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-light"))).toBe("1");
    expect(await page.locator(".scanlines").getAttribute("data-opacity")).toBe("0.12");
    expect(await page.locator(".scanlines").evaluate((el) => getComputedStyle(el).opacity)).toBe("0.12");

    await page.locator("[data-palette='custom']").click();
    await page.getByLabel("BACKGROUND", { exact: true }).fill("#ffffff");
    await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-light"))).toBe("1");
    expect(await rootVars(page, ["--fg", "--shade"])).toEqual(["#000000", "#737373"]);
    expect(await page.locator(".scanlines").getAttribute("data-opacity")).toBe("0.12");

    await page.locator("[data-palette='mono']").click();
    await page.getByRole("button", { name: "⚄ RANDOMISE" }).click();
    const record = (await page.evaluate(() => JSON.parse(localStorage.getItem("mv.appearance") ?? "{}"))) as { palette: string; custom: Record<string, string> };
    expect(record.palette).toBe("custom");
    const hsl = (hex: string) => {
      const n = parseInt(hex.slice(1), 16);
      const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v) => v / 255) as [number, number, number];
      const max = Math.max(r, g, b);
      const min = Math.min(r, g, b);
      const l = (max + min) / 2;
      const s = max === min ? 0 : l > 0.5 ? (max - min) / (2 - max - min) : (max - min) / (max + min);
      return { s, l };
    };
    expect(hsl(record.custom.bg as string).l).toBeLessThan(0.07);
    for (const k of ["accent", "secondary", "highlight"]) {
      const { s, l } = hsl(record.custom[k] as string);
      expect(s > 0.53 && s < 0.92 && l > 0.54 && l < 0.76, `${k} ${record.custom[k]}`).toBe(true);
    }
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-light"))).toBe("0");
    await page.close();
  });

  it("stores the record in the setting 350 ms after the last change, and paints it first after a reload", async () => {
    const page = await mv.page();
    await openAppearance(page);
    await page.locator("[data-backdrop-card='none']").click();
    await page.getByLabel(/SCANLINES/).fill("0");
    await page.locator("[data-palette='deep-sea']").click();
    await page.locator("[data-palette='safelight']").click();
    await page.waitForTimeout(600);
    const stored = (await bridgeCall(page, "get_setting", { key: "appearance" })) as { palette: string; backdrop: string; scanlines: number };
    expect([stored.palette, stored.backdrop, stored.scanlines]).toEqual(["safelight", "none", 0]);

    await page.reload({ waitUntil: "commit" });
    await page.waitForSelector("body");
    expect(await pixel(page, BARE.x, BARE.y)).toBe("#140806");
    await page.close();
  });
});
