// What a user cannot read or reach on the page as it stands: controls and text drawn over by
// another element, headings broken onto two lines or cut off, a pane that scrolls sideways, and
// buttons without a name a screen reader can say.

import type { Page } from "playwright-core";

export interface Findings {
  sideways: { page: number; pane: number };
  wide: string[];
  covered: string[];
  /** Boxes inside the page that scroll sideways on their own. */
  scrollers: string[];
  hidden: string[];
  headings: string[];
  nameless: string[];
}

/** What is wrong with the page as it stands. */
export function inspect(page: Page, within = "#root"): Promise<Findings> {
  return page.evaluate((within) => {
    const scope = document.querySelector(within) ?? document.body;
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

    const buttons = [...scope.querySelectorAll<HTMLElement>("button, [role=button], [role=switch], [role=tab], input[type=button], input[type=submit]")];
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
    /** The box that the element and its clipping ancestors leave of `r`, or null when under 4 px. */
    const clipped = (el: Element, r: DOMRect) => {
      let left = Math.max(r.left, 0);
      let top = Math.max(r.top, 0);
      let right = Math.min(r.right, innerWidth);
      let bottom = Math.min(r.bottom, innerHeight);
      for (let p: Element | null = el; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== "visible" || s.overflowY !== "visible") {
          const q = p.getBoundingClientRect();
          left = Math.max(left, q.left);
          top = Math.max(top, q.top);
          right = Math.min(right, q.right);
          bottom = Math.min(bottom, q.bottom);
        }
      }
      return right - left < 4 || bottom - top < 4 ? null : { left, top, right, bottom };
    };

    // Text a user cannot read because another element is drawn over it: every line box of every
    // text is probed at a few points along its middle.
    const hidden: string[] = [];
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const owner = n.parentElement;
      if (!owner || !(n.textContent ?? "").trim()) continue;
      const style = getComputedStyle(owner);
      if (style.visibility !== "visible" || style.pointerEvents === "none" || Number(style.opacity) === 0) continue;
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        const box = clipped(owner, r);
        if (!box) continue;
        const y = (box.top + box.bottom) / 2;
        for (const f of [0.2, 0.5, 0.8]) {
          const top = document.elementFromPoint(box.left + (box.right - box.left) * f, y);
          // A decorative run of glyphs (a meter, aria-hidden) overlaps its own parts by design.
          const art: Element | null = owner.closest('[aria-hidden="true"]');
          if (top && art && art.contains(top)) continue;
          if (top && top !== owner && !owner.contains(top) && !top.contains(owner)) {
            hidden.push(`${describe(owner)} under ${describe(top)}`);
            break;
          }
        }
      }
    }

    // A heading is one line, and none is cut at its top or sides by the box it sits in.
    const headings: string[] = [];
    for (const h of scope.querySelectorAll<HTMLElement>("h1, h2, h3, h4, [role=heading]")) {
      range.selectNodeContents(h);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
      if (!rects.length || getComputedStyle(h).visibility !== "visible") continue;
      let lines = 0;
      let last = -Infinity;
      for (const r of rects.sort((a, b) => a.top - b.top)) {
        const mid = (r.top + r.bottom) / 2;
        if (mid > last + r.height / 2) lines++;
        last = Math.max(last, mid);
      }
      if (lines > 1) headings.push(`${describe(h)}: ${lines} lines`);
      const outer = rects.reduce((a, r) => ({ left: Math.min(a.left, r.left), top: Math.min(a.top, r.top), right: Math.max(a.right, r.right), bottom: Math.max(a.bottom, r.bottom) }), { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity });
      const seen = clipped(h, new DOMRect(outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top));
      if (seen && (seen.top > outer.top + 1 || seen.left > outer.left + 1 || seen.right < outer.right - 1)) headings.push(`${describe(h)}: cut off`);
    }

    const scrollers = [...scope.querySelectorAll<HTMLElement>("*")]
      .filter((e) => {
        const s = getComputedStyle(e);
        return (s.overflowX === "auto" || s.overflowX === "scroll") && e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0 && !e.matches(".page");
      })
      .map((e) => `${describe(e)} (${e.scrollWidth} > ${e.clientWidth})`);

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
    return { sideways, wide, covered, scrollers, hidden: [...new Set(hidden)], headings, nameless };
  }, within);
}

/** Buttons the browser's own accessibility tree gives no name: what a screen reader meets. */
export async function unnamed(page: Page): Promise<string[]> {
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

/** Only what is wrong, so that a failure reads as a list of faults ({} when the page is clean). */
export function faultsOf(f: Findings): Record<string, unknown> {
  const wrong: Record<string, unknown> = {};
  if (f.sideways.page > 0 || f.sideways.pane > 0) wrong.sideways = { ...f.sideways, wide: f.wide };
  for (const k of ["covered", "scrollers", "hidden", "headings", "nameless"] as const) if (f[k].length) wrong[k] = f[k];
  return wrong;
}
