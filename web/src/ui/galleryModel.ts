// The gallery's pure parts: search, shelves and the "also in" list.

export interface GalleryItem {
  id: string;
  number: number;
  title: string;
  category: string;
  kind: string;
  tags: string[];
  blurb: string;
}

export function matches(item: GalleryItem, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return item.title.toLowerCase().includes(q) || item.blurb.toLowerCase().includes(q) || item.tags.some((t) => t.toLowerCase().includes(q));
}

/** ALL, PINNED, then the given categories, then any others found in the items; with counts. */
export function shelves(items: GalleryItem[], categories: string[], pins: string[]): { id: string; count: number }[] {
  const cats = [...categories, ...[...new Set(items.map((i) => i.category))].filter((c) => !categories.includes(c))];
  return [
    { id: "ALL", count: items.length },
    { id: "PINNED", count: items.filter((i) => pins.includes(i.id)).length },
    ...cats.map((c) => ({ id: c, count: items.filter((i) => i.category === c).length })),
  ];
}

export function shown<T extends GalleryItem>(items: T[], shelf: string, query: string, pins: string[]): T[] {
  return items
    .filter((i) => (shelf === "ALL" ? true : shelf === "PINNED" ? pins.includes(i.id) : i.category === shelf))
    .filter((i) => matches(i, query))
    .sort((a, b) => a.number - b.number);
}

/** Up to three of the same category: those numbered after this one first, then those before. */
export function alsoIn<T extends GalleryItem>(items: T[], item: GalleryItem): T[] {
  const same = items.filter((i) => i.category === item.category && i.id !== item.id).sort((a, b) => a.number - b.number);
  return [...same.filter((i) => i.number > item.number), ...same.filter((i) => i.number < item.number)].slice(0, 3);
}

export function emptyText(shelf: string, query: string): string {
  return shelf === "PINNED" && !query.trim() ? "Nothing pinned yet. Use the bookmark on any card to keep it here." : "Nothing matches. Try fewer words, or search all categories.";
}
