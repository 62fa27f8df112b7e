import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { LibraryCollection, LibraryHit } from "../../client/library";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { LibraryPage } from "./LibraryPage";

let unmount = () => {};
afterEach(() => unmount());

const status = {
  ollama_connected: true,
  error: null,
  embed_model: "nomic-embed-text:latest",
  embed_installed: true,
  embedders: ["nomic-embed-text:latest"],
  other_models: ["llama3.2:3b"],
  default_model: "embeddinggemma:300m",
};

function col(id: string, name: string, chunks: number): LibraryCollection {
  return {
    id,
    name,
    created_at: "2026-01-01T00:00:00+00:00",
    embed_model: chunks ? "nomic-embed-text:latest" : "",
    dim: chunks ? 16 : 0,
    indexed_at: null,
    roots: [{ id: 1, path: "/home/ann/Docs", is_dir: true }],
    files: chunks ? 1 : 0,
    chunks,
    failed: 0,
    pending: 0,
  };
}

const hit = (n: number): LibraryHit => ({
  chunk_id: n,
  collection_id: "c1",
  collection_name: "Notes",
  file: `f${n}.md`,
  path: `/home/ann/Docs/f${n}.md`,
  page: n === 1 ? 3 : null,
  line: n === 2 ? 17 : 1,
  score: 0.5,
  text: `passage ${n}`,
});

function backEnd(collections: LibraryCollection[], extra: Record<string, (a: Record<string, unknown>, emit: (c: unknown, d: unknown) => void) => unknown> = {}) {
  return fakeBackEnd({
    library_status: () => status,
    library_list_collections: () => collections,
    library_list_documents: () => [],
    list_all_models: () => [{ id: "llama3.2:3b", label: "llama3.2:3b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null }],
    get_setting: () => null,
    set_setting: () => null,
    ...extra,
  });
}

describe("library page", () => {
  it("ticks only collections with passages and shortens home folders", async () => {
    backEnd([col("c1", "Notes", 4), col("c2", "Fresh", 0)]);
    const r = await renderAt(<LibraryPage />);
    unmount = r.unmount;
    const boxes = [...r.host.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((b) => [b.disabled, b.checked])).toEqual([
      [false, true],
      [true, false],
    ]);
    expect(boxes[1]?.title).toBe("Index this collection first");
    expect(r.host.textContent).toContain("~/Docs");
    expect(r.host.textContent).toContain("Searching: Notes");
  });

  it("asks, shows numbered citations only for listed sources, and opens the drawer", async () => {
    const sent = backEnd([col("c1", "Notes", 4)], {
      library_ask: (a, emit) => {
        emit(a.onEvent, { type: "sources", hits: [hit(1), hit(2)], cloud_provider: null });
        emit(a.onEvent, { type: "token", text: "Tides [1], walls [2], not [7], `[1]` in code." });
        emit(a.onEvent, { type: "done", metrics: {} });
        return null;
      },
      library_chunk_context: () => ({ chunk_id: 1, file: "f1.md", path: "/p", page: 3, line: 1, text: "passage 1", before: "earlier", after: "later" }),
    });
    const r = await renderAt(<LibraryPage />);
    unmount = r.unmount;
    const box = r.host.querySelector<HTMLTextAreaElement>("textarea")!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(box, "where are the tides?");
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button(r.host, "Ask"));
    await settle();
    const ask = sent.find((m) => m.cmd === "library_ask")!;
    expect(ask.args.ids).toEqual(["c1"]);
    expect(ask.args.k).toBe(6);
    expect(String(ask.args.askId)).toMatch(/^lib-/);
    const cites = [...r.host.querySelectorAll("button[data-cite]")].map((b) => b.textContent);
    expect(cites).toEqual(["[1]", "[2]"]);
    expect(r.host.querySelector(".lib-answer")?.textContent).toContain("[7]");
    expect(r.host.textContent).toContain("f2.md line 17");
    await click(r.host.querySelector("button[data-cite='1']"));
    await settle();
    const drawer = r.host.querySelector("[role=dialog]")!;
    expect(drawer.textContent).toContain("SOURCE [1]");
    expect(drawer.textContent).toContain("f1.md · page 3 · Notes · relevance 50%");
    expect(drawer.textContent).toContain("… earlier");
    expect(drawer.textContent).toContain("later …");
  });

  it("drops a deleted collection from the question scope", async () => {
    let collections = [col("c1", "Notes", 4), col("c2", "Other", 2)];
    backEnd(collections, {
      library_list_collections: () => collections,
      library_delete_collection: (a) => {
        collections = collections.filter((c) => c.id !== a.id);
        return null;
      },
    });
    const r = await renderAt(<LibraryPage />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("Searching: Notes, Other");
    await click(button(r.host, "Delete"));
    expect(document.body.textContent).toContain('Delete "Notes"?');
    expect(document.body.textContent).toContain("This removes its index (4 passages). Your original files are not touched.");
    await click([...document.body.querySelectorAll("button")].find((b) => b.textContent === "Delete" && b.closest("[role=dialog],[role=alertdialog]")));
    await settle();
    expect(r.host.textContent).toContain("Searching: Other");
  });
});
