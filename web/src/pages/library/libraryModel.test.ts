import { describe, expect, it } from "vitest";
import type { AskEvent, IndexEvent, LibraryCollection, LibraryHit } from "../../client/library";
import { citeButtons, endNotice, foldAsk, foldIndex, keptScope, newTurn, progressLine, settled, shortPath, where, type Progress } from "./libraryModel";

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
    expect(
      endNotice({ ...base, left_out_sources: [{ path: "/home/u/pipe.md", reason: "it is a FIFO (named pipe), not a regular file" }] }),
    ).toBe("Indexed 2 new or changed, 1 unchanged · 1.2 s · /home/u/pipe.md was left out: it is a FIFO (named pipe), not a regular file");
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

describe("an answer as it streams", () => {
  const hit = { chunk_id: 1 } as LibraryHit;
  it("moves from searching to answering to done, gathering text and thinking", () => {
    const events: AskEvent[] = [
      { type: "sources", hits: [hit], cloud_provider: "Acme" },
      { type: "thinking", text: "hm" },
      { type: "token", text: "Yes" },
      { type: "token", text: " [1]." },
      { type: "done", metrics: null },
    ];
    const seen = [newTurn("t", "q?", ["Docs"])];
    for (const ev of events) seen.push(foldAsk(seen[seen.length - 1]!, ev, 1200));
    expect(seen.map((t) => t.state)).toEqual(["searching", "answering", "answering", "answering", "answering", "done"]);
    expect(seen.at(-1)).toMatchObject({ answer: "Yes [1].", thinking: "hm", hits: [hit], cloud: "Acme", ms: 1200, names: ["Docs"] });
  });

  it("keeps an error through a late done, and settles only what is still going", () => {
    const failed = foldAsk(newTurn("t", "q", []), { type: "error", message: "no model" }, 5);
    expect(foldAsk(failed, { type: "done", metrics: null }, 9)).toEqual({ ...failed });
    expect(settled(failed).state).toBe("error");
    expect(settled(newTurn("t", "q", [])).state).toBe("done");
    expect(settled(foldAsk(newTurn("t", "q", []), { type: "sources", hits: [], cloud_provider: null }, 0)).state).toBe("done");
  });
});

describe("an index run's progress", () => {
  const start = { id: "c", done: 0, total: 0, file: "", state: "scanning", log: [] };
  const file = (index: number, name: string, state: string, error: string | null = null): IndexEvent => ({ type: "file", index, total: 3, name, state, chunks: 0, error });
  it("counts a file done once it is indexed, unchanged or failed, and logs it then", () => {
    let p: Progress | null = foldIndex(start, { type: "found", total: 3, removed: 0 });
    expect(p?.total).toBe(3);
    p = foldIndex(p, file(1, "a.md", "extracting"));
    expect(p).toMatchObject({ done: 0, file: "a.md", state: "extracting", log: [] });
    p = foldIndex(p, file(1, "a.md", "indexed"));
    p = foldIndex(p, file(2, "b.md", "unchanged"));
    p = foldIndex(p, file(3, "c.pdf", "failed", "not a PDF"));
    expect(p).toMatchObject({ done: 3, log: ["a.md · indexed", "b.md · unchanged", "c.pdf · failed: not a PDF"] });
  });

  it("ignores events once the run is over and those that carry no progress", () => {
    expect(foldIndex(null, file(1, "a.md", "indexed"))).toBeNull();
    expect(foldIndex(start, { type: "error", message: "x" })).toBe(start);
  });
});

describe("the collections a question searches", () => {
  const col = (id: string, chunks: number) => ({ id, chunks }) as LibraryCollection;
  it.each([
    ["keeps the ticked ones still there", ["a", "gone"], ["a"]],
    ["falls back to every indexed one when none is left", ["gone"], ["a", "c"]],
    ["starts with every indexed one", null, ["a", "c"]],
  ] as const)("%s", (_, scope, want) => {
    expect(keptScope(scope as string[] | null, [col("a", 4), col("b", 0), col("c", 1)])).toEqual(want);
  });
});
