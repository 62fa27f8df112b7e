// The characters the front end draws and the fonts that can draw them: every non-ASCII
// character of its sources must have a glyph in some installed font, or it shows as an empty box.
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

/** Characters that never need a glyph of their own: joiners, marks of direction, variation selectors. */
const INVISIBLE = /[\u200b-\u200f\u2028\u2029\u2060\ufe00-\ufe0f\ufeff]/u;

/** Every non-ASCII character of the sources below `dir` (tests aside), with one file that uses it. */
export function frontEndCharacters(dir: string): Map<string, string> {
  const found = new Map<string, string>();
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(tsx?|css|html)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) {
        for (const c of readFileSync(p, "utf8")) {
          if (c.codePointAt(0)! > 0x7f && !INVISIBLE.test(c) && !found.has(c)) found.set(c, p);
        }
      }
    }
  };
  walk(dir);
  return found;
}

/** The code points of a fontconfig charset ("20-7e a0 2442 ..."), as ranges. */
export function parseCharset(text: string): [number, number][] {
  const out: [number, number][] = [];
  for (const part of text.trim().split(/\s+/)) {
    if (!part) continue;
    const [a, b] = part.split("-");
    const from = parseInt(a!, 16);
    const to = b === undefined ? from : parseInt(b, 16);
    if (Number.isFinite(from) && Number.isFinite(to)) out.push([from, to]);
  }
  return out;
}

/** The ranges every installed font covers together, from one run of fc-list. */
export function installedCoverage(): [number, number][] {
  const r = spawnSync("fc-list", ["--format", "%{charset}\\n"], { encoding: "utf8", maxBuffer: 64 << 20 });
  if (r.error) throw new Error(`fc-list could not run (${r.error.message}): scripts/setup installs fontconfig`);
  return r.stdout.split("\n").flatMap(parseCharset);
}

/** The characters of `chars` that no range covers, each as "⑂ U+2442 (file)". */
export function uncovered(chars: Map<string, string>, ranges: [number, number][]): string[] {
  const out: string[] = [];
  for (const [c, file] of chars) {
    const cp = c.codePointAt(0)!;
    if (!ranges.some(([a, b]) => cp >= a && cp <= b)) out.push(`${c} U+${cp.toString(16).toUpperCase().padStart(4, "0")} (${file})`);
  }
  return out.sort();
}
