// What the Library page shows, worked out apart from the page: shortened paths, the progress
// line of an index run, the end-of-run notice, and the citation buttons in an answer.

import { escapeHtml } from "../../ui/markdown";
import type { IndexSummary, LibraryHit } from "../../client/library";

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
