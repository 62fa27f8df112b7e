// Every sidebar page at the window's smallest size (1100×720): no control is hidden under another
// element, nothing scrolls sideways, and every button has a name a screen reader can say.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { NAV } from "../src/shell/nav";

const SMALLEST = { width: 1100, height: 720 };

interface Findings {
  sideways: { page: number; pane: number };
  wide: string[];
  covered: string[];
  nameless: string[];
}

/** What is wrong with the page as it stands. */
function inspect(page: Page): Promise<Findings> {
  return page.evaluate(() => {
    const describe = (el: Element) => {
      const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
      const cls = typeof el.className === "string" && el.className ? `.${el.className.split(/\s+/).join(".")}` : "";
      return `${el.tagName.toLowerCase()}${cls}${text ? ` "${text}"` : ""}`;
    };
    const nameOf = (b: HTMLElement): string => {
      const by = b.getAttribute("aria-labelledby");
      if (by) {
        const t = by
          .split(/\s+/)
          .map((id) => document.getElementById(id)?.textContent ?? "")
          .join(" ")
          .trim();
        if (t) return t;
      }
      const label = b.getAttribute("aria-label")?.trim();
      if (label) return label;
      const own = [...b.querySelectorAll("img[alt]")].map((i) => i.getAttribute("alt")).join(" ");
      const text = `${b.textContent ?? ""} ${own}`.trim();
      if (text) return text;
      if (b instanceof HTMLInputElement && b.value.trim()) return b.value.trim();
      const labels = (b as HTMLButtonElement).labels;
      if (labels && labels.length) return [...labels].map((l) => l.textContent ?? "").join(" ").trim();
      return b.getAttribute("title")?.trim() ?? "";
    };
    /** The centre of the part of the element that no clipping ancestor cuts off, or null. */
    const visibleCentre = (el: HTMLElement): { x: number; y: number } | null => {
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) return null;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.pointerEvents === "none") return null;
      let left = Math.max(r.left, 0);
      let top = Math.max(r.top, 0);
      let right = Math.min(r.right, innerWidth);
      let bottom = Math.min(r.bottom, innerHeight);
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== "visible" || s.overflowY !== "visible") {
          const q = p.getBoundingClientRect();
          left = Math.max(left, q.left);
          top = Math.max(top, q.top);
          right = Math.min(right, q.right);
          bottom = Math.min(bottom, q.bottom);
        }
      }
      // Scrolled partly out of its box: the part in view is what a user can click.
      if (right - left < 4 || bottom - top < 4) return null;
      return { x: (left + right) / 2, y: (top + bottom) / 2 };
    };

    const buttons = [...document.querySelectorAll<HTMLElement>("button, [role=button], [role=switch], [role=tab], input[type=button], input[type=submit]")];
    const covered: string[] = [];
    const nameless: string[] = [];
    for (const b of buttons) {
      if (!nameOf(b)) nameless.push(`${describe(b.parentElement ?? b)} > ${describe(b)}`);
      if ((b as HTMLButtonElement).disabled) continue;
      const c = visibleCentre(b);
      if (!c) continue;
      const top = document.elementFromPoint(c.x, c.y);
      if (top && top !== b && !b.contains(top)) covered.push(`${describe(b)} under ${describe(top)}`);
    }
    const root = document.scrollingElement as HTMLElement;
    const pane = document.querySelector(".page") as HTMLElement | null;
    const sideways = { page: root.scrollWidth - root.clientWidth, pane: pane ? pane.scrollWidth - pane.clientWidth : 0 };
    // The innermost elements that reach past the pane's right edge: where a sideways scroll comes from.
    const edge = pane ? pane.getBoundingClientRect().right : innerWidth;
    const wide =
      sideways.page > 0 || sideways.pane > 0
        ? [...document.querySelectorAll<HTMLElement>(".page *")]
            .filter((e) => e.getBoundingClientRect().right > edge + 1 && ![...e.children].some((c) => c.getBoundingClientRect().right > edge + 1))
            .slice(0, 5)
            .map(describe)
        : [];
    return { sideways, wide, covered, nameless };
  });
}

/** Buttons the browser's own accessibility tree gives no name: what a screen reader meets. */
async function unnamed(page: Page): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: { ignored?: boolean; role?: { value?: string }; name?: { value?: string }; backendDOMNodeId?: number }[] };
    const out: string[] = [];
    for (const n of nodes) {
      if (n.ignored || !["button", "switch", "tab", "menuitem"].includes(n.role?.value ?? "")) continue;
      if ((n.name?.value ?? "").trim()) continue;
      const { node } = (await cdp.send("DOM.describeNode", { backendNodeId: n.backendDOMNodeId })) as { node: { localName: string; attributes?: string[] } };
      out.push(`${n.role?.value} <${node.localName} ${(node.attributes ?? []).join(" ")}>`);
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

describe("every page at 1100×720", () => {
  const mv = useProgram();

  it("has its controls clear, no sideways scroll, and a name on every button", async () => {
    const page = await mv.page(SMALLEST);
    expect(NAV.length).toBe(21);
    const found: Record<string, Findings> = {};
    for (const entry of NAV) {
      await page.locator(`nav[aria-label='Pages'] a[href='${entry.path}']`).first().click();
      await page.waitForURL((u) => u.pathname === entry.path);
      // Pages load their lists on entry; let them draw what they show.
      await page.waitForTimeout(1200);
      found[entry.path] = await inspect(page);
      found[entry.path]!.nameless.push(...(await unnamed(page)));
    }
    const clean: Findings = { sideways: { page: 0, pane: 0 }, wide: [], covered: [], nameless: [] };
    expect(found).toEqual(Object.fromEntries(NAV.map((e) => [e.path, clean])));
    await page.close();
  });

  it("flows: HISTORY and RUN FLOW take clicks; palette clicks land apart; one START", async () => {
    const page = await mv.page(SMALLEST);
    await page.locator("nav[aria-label='Pages'] a[href='/flows']").first().click();
    const runButton = page.getByRole("button", { name: "[ ▶ RUN FLOW ]" });
    await expect.poll(() => runButton.isEnabled(), { timeout: 30_000 }).toBe(true);
    await page.getByRole("button", { name: "CLEAR", exact: true }).click();
    await expect.poll(() => page.locator(".flow-card").count()).toBe(1);

    for (let i = 0; i < 4; i++) await page.getByTitle("Add a PROMPT node").click();
    await page.getByTitle("Add a START node").click();
    await expect.poll(() => page.locator(".flow-card").count()).toBe(5);
    const boxes = await page.locator(".flow-card").evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().toJSON() as DOMRect));
    for (const a of boxes)
      for (const b of boxes) if (a !== b) expect(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height).toBe(false);
    await expect.poll(() => page.getByRole("alert").allTextContents()).toContain("The flow has its START node already: its text kicks the flow off.");

    await page.getByRole("button", { name: "HISTORY", exact: true }).click({ timeout: 5_000 });
    await page.getByText("┤ RUN HISTORY ├").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog", { name: "Run history" }).count()).toBe(0);
    await runButton.click({ trial: true, timeout: 5_000 });
    await page.close();
  });
});
