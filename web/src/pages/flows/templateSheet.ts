// The templates sheet: numbering, shelves, search and pins over the list `flow_templates` gives.
import { CARD_W, cardHeight, inputPos, kindInfo, outputPos, title, wirePath, type Flow } from "./flowModel";
import { cardsBox } from "./canvasMath";

export interface TemplateInfo {
  id: string;
  name: string;
  blurb: string;
  category: string;
  file: string | null;
  flow: Flow;
}

export const SHELVES = ["ALL", "PINNED", "BUILT-IN", "MINE"] as const;
export type Shelf = (typeof SHELVES)[number];

/** Each template's number as shown: built-in ones 0001, 0002, … in list order, the user's 1001, 1002, …. */
export function templateNumbers(list: TemplateInfo[]): Map<string, string> {
  const out = new Map<string, string>();
  let builtin = 0;
  let mine = 0;
  for (const t of list) {
    const n = t.category === "MINE" ? 1001 + mine++ : 1 + builtin++;
    out.set(t.id, String(n).padStart(4, "0"));
  }
  return out;
}

function onShelf(t: TemplateInfo, shelf: Shelf, pins: string[]): boolean {
  switch (shelf) {
    case "ALL":
      return true;
    case "PINNED":
      return pins.includes(t.id);
    default:
      return t.category === shelf;
  }
}

/** Whether the search text (without case) is in the name, the blurb or a node kind label. */
export function matches(t: TemplateInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  if (t.name.toLowerCase().includes(q) || t.blurb.toLowerCase().includes(q)) return true;
  return t.flow.nodes.some((n) => kindInfo(n.kind).label.toLowerCase().includes(q));
}

/** How many templates each shelf holds (before the search). */
export function shelfCounts(list: TemplateInfo[], pins: string[]): Record<Shelf, number> {
  const counts = { ALL: 0, PINNED: 0, "BUILT-IN": 0, MINE: 0 } as Record<Shelf, number>;
  for (const s of SHELVES) counts[s] = list.filter((t) => onShelf(t, s, pins)).length;
  return counts;
}

export function shelfTemplates(list: TemplateInfo[], shelf: Shelf, query: string, pins: string[]): TemplateInfo[] {
  return list.filter((t) => onShelf(t, shelf, pins) && matches(t, query));
}

/** What an empty shelf says. */
export function emptyShelfText(shelf: Shelf, query: string): string {
  return shelf === "PINNED" && !query.trim()
    ? "Nothing pinned yet. Use the star on any card to keep it here."
    : "Nothing matches. Try fewer words, or search all shelves.";
}

/** The pins with `id` added, or taken out when it was there. */
export const togglePin = (pins: string[], id: string) => (pins.includes(id) ? pins.filter((p) => p !== id) : [...pins, id]);

/** The stored pins setting as a list of ids (anything else counts as none). */
export const pinsOf = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** A random template of the results, or of the whole list when the results are empty. */
export function randomTemplate(results: TemplateInfo[], all: TemplateInfo[], random: () => number = Math.random): TemplateInfo | null {
  const from = results.length ? results : all;
  if (!from.length) return null;
  return from[Math.min(from.length - 1, Math.floor(random() * from.length))] ?? null;
}

/** The detail view's node list: by x, then y, numbered 01, 02, …, with the kind's label when the title differs. */
export function detailNodes(flow: Flow): { number: string; glyph: string; title: string; label: string | null }[] {
  return [...flow.nodes]
    .sort((a, b) => a.x - b.x || a.y - b.y)
    .map((n, i) => {
      const info = kindInfo(n.kind);
      const t = title(n);
      return { number: String(i + 1).padStart(2, "0"), glyph: info.glyph, title: t, label: t === info.label ? null : info.label };
    });
}

/** What a template's small read-only diagram draws: the view box (the cards' bounding box widened
 * by 16), the wires as the canvas's curves and the cards in their kind's colour; with labels, each
 * card's title cut to its first 18 characters. Wires whose ends are missing are left out. */
export interface Diagram {
  viewBox: string;
  wireWidth: number;
  wires: { id: string; d: string; color: string }[];
  cards: { id: string; x: number; y: number; w: number; h: number; color: string; label: string | null }[];
}

export function diagram(flow: Flow, labels: boolean): Diagram | null {
  const box = cardsBox(flow.nodes);
  if (!box) return null;
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  const wires: Diagram["wires"] = [];
  for (const e of flow.edges) {
    const a = byId.get(e.from);
    const b = byId.get(e.to);
    if (a && b) wires.push({ id: e.id, d: wirePath(outputPos(a, e.from_port), inputPos(b)), color: kindInfo(a.kind).color });
  }
  return {
    viewBox: `${box.left - 16} ${box.top - 16} ${box.right - box.left + 32} ${box.bottom - box.top + 32}`,
    wireWidth: labels ? 3 : 4,
    wires,
    cards: flow.nodes.map((n) => ({
      id: n.id,
      x: n.x,
      y: n.y,
      w: CARD_W,
      h: cardHeight(n),
      color: kindInfo(n.kind).color,
      label: labels ? Array.from(title(n)).slice(0, 18).join("") : null,
    })),
  };
}

/** Whether "+ SAVE TEMPLATE" can be pressed: a name that is not blank and a flow with nodes. */
export const canSaveTemplate = (name: string, flow: Flow) => name.trim() !== "" && flow.nodes.length > 0;

/** A press of a template's delete button: user templates (those with a file) only; the first press
 * asks (REALLY DELETE), the second names the file to delete. */
export function pressDelete(t: TemplateInfo, asking: boolean): { asking: boolean; remove: string | null } {
  if (!t.file) return { asking: false, remove: null };
  return asking ? { asking: false, remove: t.file } : { asking: true, remove: null };
}
