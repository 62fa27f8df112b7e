// The skills page's pure parts.

import type { Skill } from "../../client/mcp";

/** The text without a leading byte-order mark, front matter and the line break after it. */
export function withoutFrontMatter(text: string): string {
  const t = text.replace(/^\uFEFF/, "");
  const m = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(\r?\n|$)/.exec(t);
  return m ? t.slice(m[0].length) : text;
}

/** /home/<user>/... (or /Users/<user>/...) shown as ~/... */
export function shortenHome(path: string): string {
  return path.replace(/^\/(?:home|Users)\/[^/]+(?=\/|$)/, "~");
}

export function matches(s: Skill, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  return s.name.toLowerCase().includes(q) || s.description.toLowerCase().includes(q);
}
