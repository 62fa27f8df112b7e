// What the Library page shows, worked out apart from the page: shortened paths, the progress
// line of an index run, the end-of-run notice, and the citation buttons in an answer.

import { escapeHtml } from "../../ui/markdown";
import type { AskEvent, IndexEvent, IndexSummary, LibraryCollection, LibraryHit } from "../../client/library";

/** The most files one index run takes from a collection's folders (the back end's walk limit). */
export const WALK_FILE_LIMIT = 5000;

/** The home-folder part of a path as "~": /home/<name>, /Users/<name> and <drive>:\Users\<name>. */
export function shortPath(path: string): string {
  const m = /^(\/home\/[^/]+|\/Users\/[^/]+|[A-Za-z]:\\Users\\[^\\]+)(?=$|[/\\])/.exec(path);
  return m ? `~${path.slice(m[1]!.length)}` : path;
}

export interface Progress {
  id: string;
  done: number;
  total: number;
  file: string;
  state: string;
  log: string[];
}

/** "extracting" and "embedding" are the file's steps in progress, shown as "indexing". */
export function shownState(state: string): string {
  return state === "extracting" || state === "embedding" ? "indexing" : state;
}

export function progressLine(p: Progress | null): string {
  if (!p || p.total === 0) return "scanning folders…";
  return `${p.done}/${p.total} · ${shownState(p.state)} ${p.file}`;
}

export function endNotice(s: IndexSummary): string {
  if (s.cancelled) return `Stopped. ${s.indexed} indexed so far.`;
  let t = `Indexed ${s.indexed} new or changed, ${s.unchanged} unchanged`;
  if (s.failed) t += `, ${s.failed} failed`;
  if (s.removed) t += `, ${s.removed} removed`;
  t += ` · ${(s.ms / 1000).toFixed(1)} s`;
  if (s.left_out) t += ` · ${s.left_out_more ? "more than " : ""}${s.left_out} more files left out: only the first ${WALK_FILE_LIMIT} files of the folders are indexed`;
  for (const l of s.left_out_sources ?? []) t += ` · ${l.path} was left out: ${l.reason}`;
  return t;
}

/** "p.3", "line 17" or "" (line 1 and below). */
export function where(hit: Pick<LibraryHit, "page" | "line">): string {
  if (hit.page !== null && hit.page !== undefined) return `p.${hit.page}`;
  return hit.line > 1 ? `line ${hit.line}` : "";
}

export function relevance(score: number): number {
  return Math.max(4, Math.min(100, score * 100));
}

/**
 * Turns each "[n]" of rendered answer HTML (one or two digits, 1 <= n <= count) into a citation
 * button, except inside code.
 */
export function citeButtons(html: string, count: number): string {
  const parts = html.split(/(<pre[\s\S]*?<\/pre>|<code[\s\S]*?<\/code>)/);
  return parts
    .map((part, i) =>
      i % 2 === 1
        ? part
        : part.replace(/\[(\d{1,2})\]/g, (whole, d: string) => {
            const n = Number(d);
            if (n < 1 || n > count) return whole;
            return `<button type="button" class="cite" data-cite="${n}" aria-label="${escapeHtml(`Source ${n}`)}">[${n}]</button>`;
          }),
    )
    .join("");
}

/** One question asked of the library and its answer as it streams in. */
export interface Turn {
  id: string;
  question: string;
  answer: string;
  thinking: string;
  hits: LibraryHit[];
  state: "searching" | "answering" | "done" | "error";
  error: string;
  cloud: string | null;
  names: string[];
  ms: number;
  stopped: boolean;
}

/** A question just asked of the named collections. */
export const newTurn = (id: string, question: string, names: string[]): Turn => ({
  id,
  question,
  answer: "",
  thinking: "",
  hits: [],
  state: "searching",
  error: "",
  cloud: null,
  names,
  ms: 0,
  stopped: false,
});

/** Folds one event of the answer into its turn; `ms` is the time since it was asked. An error stays an error. */
export function foldAsk(t: Turn, ev: AskEvent, ms: number): Turn {
  switch (ev.type) {
    case "sources":
      return { ...t, hits: ev.hits, cloud: ev.cloud_provider, state: "answering" };
    case "token":
      return { ...t, answer: t.answer + ev.text };
    case "thinking":
      return { ...t, thinking: t.thinking + ev.text };
    case "done":
      return t.state === "error" ? t : { ...t, state: "done", ms };
    case "error":
      return { ...t, state: "error", error: ev.message };
  }
}

/** A turn whose call has returned: one still searching or answering is done. */
export const settled = (t: Turn): Turn => (t.state === "searching" || t.state === "answering" ? { ...t, state: "done" } : t);

/** Folds one event of an index run into its progress; a file counts as done once indexed, unchanged or failed. */
export function foldIndex(p: Progress | null, ev: IndexEvent): Progress | null {
  if (!p) return p;
  if (ev.type === "found") return { ...p, total: ev.total };
  if (ev.type !== "file") return p;
  const finished = ev.state === "indexed" || ev.state === "unchanged" || ev.state === "failed";
  return {
    ...p,
    total: ev.total,
    file: ev.name,
    state: ev.state,
    done: finished ? ev.index : p.done,
    log: finished ? [...p.log, `${ev.name} · ${ev.state}${ev.error ? `: ${ev.error}` : ""}`] : p.log,
  };
}

/** The collections a question searches once the list is read again: the ticked ones still there, else every indexed one. */
export function keptScope(scope: string[] | null, list: LibraryCollection[]): string[] {
  const kept = (scope ?? []).filter((id) => list.some((c) => c.id === id));
  return kept.length ? kept : list.filter((c) => c.chunks > 0).map((c) => c.id);
}
