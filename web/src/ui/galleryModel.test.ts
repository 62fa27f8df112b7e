import { describe, expect, it } from "vitest";
import { alsoIn, emptyText, shelves, shown, type GalleryItem } from "./galleryModel";

const item = (id: string, number: number, category: string, tags: string[] = [], blurb = ""): GalleryItem => ({ id, number, title: id.toUpperCase(), category, kind: "EFFECT", tags, blurb });
const items = [item("fire", 5, "NATURE", ["heat"]), item("donut", 2, "FORMS"), item("ripple", 1, "NATURE", [], "rain rings"), item("sand", 10, "NATURE"), item("camp", 11, "NATURE"), item("odd", 12, "EXTRA")];

describe("gallery", () => {
  it("searches title, blurb and tags without case, sorted by number", () => {
    expect(shown(items, "ALL", "RING", []).map((i) => i.id)).toEqual(["ripple"]);
    expect(shown(items, "ALL", "Heat", []).map((i) => i.id)).toEqual(["fire"]);
    expect(shown(items, "NATURE", "", []).map((i) => i.number)).toEqual([1, 5, 10, 11]);
    expect(shown(items, "PINNED", "", ["sand", "donut"]).map((i) => i.id)).toEqual(["donut", "sand"]);
  });

  it("lists the given shelves first, then others found, with counts", () => {
    expect(shelves(items, ["NATURE", "CODE", "FORMS"], ["fire"])).toEqual([
      { id: "ALL", count: 6 }, { id: "PINNED", count: 1 }, { id: "NATURE", count: 4 }, { id: "CODE", count: 0 }, { id: "FORMS", count: 1 }, { id: "EXTRA", count: 1 },
    ]);
  });

  it("shows up to three of the same category, later numbers first", () => {
    expect(alsoIn(items, items[0]!).map((i) => i.id)).toEqual(["sand", "camp", "ripple"]);
    expect(alsoIn(items, items[4]!).map((i) => i.id)).toEqual(["ripple", "fire", "sand"]);
  });

  it("says why nothing is shown", () => {
    expect(emptyText("PINNED", "")).toBe("Nothing pinned yet. Use the bookmark on any card to keep it here.");
    expect(emptyText("PINNED", "x")).toBe("Nothing matches. Try fewer words, or search all categories.");
    expect(emptyText("ALL", "")).toBe("Nothing matches. Try fewer words, or search all categories.");
  });
});
