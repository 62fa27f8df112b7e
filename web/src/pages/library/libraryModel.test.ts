import { describe, expect, it } from "vitest";
import { citeButtons, endNotice, progressLine, shortPath, where } from "./libraryModel";

describe("library page model", () => {
  it("shortens home folders of every form", () => {
    expect(shortPath("/home/ann/Docs/a.pdf")).toBe("~/Docs/a.pdf");
    expect(shortPath("/home/ann")).toBe("~");
    expect(shortPath("/Users/bo/Papers")).toBe("~/Papers");
    expect(shortPath("C:\\Users\\cy\\Notes")).toBe("~\\Notes");
    expect(shortPath("/homer/x")).toBe("/homer/x");
    expect(shortPath("/srv/home/ann")).toBe("/srv/home/ann");
  });

  it("shows a file's extracting and embedding steps as indexing", () => {
    expect(progressLine(null)).toBe("scanning folders…");
    expect(progressLine({ id: "c", done: 2, total: 5, file: "a.md", state: "embedding", log: [] })).toBe(
      "2/5 · indexing a.md",
    );
  });

  it("words the end of a run", () => {
    const base = { files: 3, indexed: 2, unchanged: 1, failed: 0, removed: 0, ms: 1234, cancelled: false };
    expect(endNotice(base)).toBe("Indexed 2 new or changed, 1 unchanged · 1.2 s");
    expect(endNotice({ ...base, failed: 1, removed: 2 })).toBe("Indexed 2 new or changed, 1 unchanged, 1 failed, 2 removed · 1.2 s");
    expect(endNotice({ ...base, cancelled: true })).toBe("Stopped. 2 indexed so far.");
    expect(endNotice({ ...base, left_out: 120 })).toBe(
      "Indexed 2 new or changed, 1 unchanged · 1.2 s · 120 more files left out: only the first 5000 files of the folders are indexed",
    );
    expect(endNotice({ ...base, left_out: 100000, left_out_more: true })).toContain("more than 100000 more files left out");
  });

  it("labels a source by page, line above 1, or nothing", () => {
    expect(where({ page: 3, line: 17 })).toBe("p.3");
    expect(where({ page: null, line: 17 })).toBe("line 17");
    expect(where({ page: null, line: 1 })).toBe("");
  });

  it("makes citation buttons only for listed sources and outside code", () => {
    const html = citeButtons("<p>See [1] and [7].</p><pre><code>[3]</code></pre><p><code>[2]</code> [2]</p>", 6);
    expect(html).toContain('data-cite="1"');
    expect(html).toContain("[7].");
    expect(html).toContain("<pre><code>[3]</code></pre>");
    expect(html).toContain("<code>[2]</code>");
    expect(html.match(/data-cite="2"/g)).toHaveLength(1);
  });
});
