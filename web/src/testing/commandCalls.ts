// Reads the command calls that the front end makes (call("name", {keys})) out of its sources,
// and the back end's command catalogue out of src/app/command_catalogue.cpp, and names every
// call whose command or argument keys the catalogue does not have. Used by a unit test, so a
// call to a command that does not exist, or with a key that the back end does not read, fails
// the tests instead of failing at run time with "Command ... not found".

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

export interface CatalogueEntry {
  name: string;
  /** Every key the command reads. */
  keys: Set<string>;
  /** The keys it cannot do without (not marked optional). */
  required: Set<string>;
}

/** The catalogue's rows: {"name", S|A, "key other? channel@", "states"}. */
export function parseCatalogue(source: string): Map<string, CatalogueEntry> {
  const out = new Map<string, CatalogueEntry>();
  // name, mode, keys, states and, where a row has them, the keys' stated limits
  const row = /\{\s*"([a-z0-9_]+)"\s*,\s*[SA]\s*,\s*"([^"]*)"\s*,\s*"[^"]*"\s*(?:,\s*"[^"]*"\s*)?\}/g;
  for (const m of source.matchAll(row)) {
    const keys = new Set<string>();
    const required = new Set<string>();
    for (const word of (m[2] ?? "").split(" ").filter(Boolean)) {
      const key = word.replace(/[?@]$/, "");
      keys.add(key);
      if (!word.endsWith("?")) required.add(key);
    }
    out.set(m[1] as string, { name: m[1] as string, keys, required });
  }
  return out;
}

export interface CommandCall {
  /** file:line of the call. */
  where: string;
  /** The command names it may call (a conditional may give two). */
  names: string[];
  /** The key sets it may pass (one per branch of a conditional); null when they cannot be read. */
  keySets: string[][] | null;
}

function literalTexts(e: ts.Expression): string[] | null {
  if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return [e.text];
  if (ts.isConditionalExpression(e)) {
    const a = literalTexts(e.whenTrue);
    const b = literalTexts(e.whenFalse);
    return a && b ? [...a, ...b] : null;
  }
  if (ts.isParenthesizedExpression(e)) return literalTexts(e.expression);
  return null;
}

function keySets(e: ts.Expression | undefined): string[][] | null {
  if (!e) return [[]];
  if (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isSatisfiesExpression(e)) return keySets(e.expression);
  if (ts.isConditionalExpression(e)) {
    const a = keySets(e.whenTrue);
    const b = keySets(e.whenFalse);
    return a && b ? [...a, ...b] : null;
  }
  if (!ts.isObjectLiteralExpression(e)) return null;
  const keys: string[] = [];
  for (const p of e.properties) {
    if (ts.isShorthandPropertyAssignment(p)) keys.push(p.name.text);
    else if (ts.isPropertyAssignment(p) && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) keys.push(p.name.text);
    else return null;
  }
  return [keys];
}

/**
 * The calls of one source text: every call of a function named `call` (also `x.call`) whose
 * first argument is a command name written out. Calls that pass the name on from a variable
 * (the transport's own forwarding) are not calls of a command and are left out.
 */
export function callsIn(text: string, file: string): CommandCall[] {
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: CommandCall[] = [];
  const visit = (n: ts.Node) => {
    if (ts.isCallExpression(n)) {
      const callee = n.expression;
      const named =
        (ts.isIdentifier(callee) && callee.text === "call") ||
        (ts.isPropertyAccessExpression(callee) && callee.name.text === "call");
      const first = n.arguments[0];
      const names = named && first ? literalTexts(first) : null;
      if (names) {
        const line = sf.getLineAndCharacterOfPosition(n.getStart()).line + 1;
        out.push({ where: `${file}:${line}`, names, keySets: keySets(n.arguments[1]) });
      }
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return out;
}

/** One sentence per call that the catalogue does not match. Shell operations (plugin:...) are the shell's, not commands. */
export function mismatches(calls: CommandCall[], catalogue: Map<string, CatalogueEntry>): string[] {
  const out: string[] = [];
  for (const c of calls) {
    for (const name of c.names) {
      if (name.startsWith("plugin:")) continue;
      const entry = catalogue.get(name);
      if (!entry) {
        out.push(`${c.where}: ${name} is not in the command catalogue`);
        continue;
      }
      if (c.keySets === null) {
        out.push(`${c.where}: ${name}: the arguments must be written as an object of named keys`);
        continue;
      }
      for (const keys of c.keySets) {
        for (const k of keys) if (!entry.keys.has(k)) out.push(`${c.where}: ${name} has no argument key ${k}`);
        for (const k of entry.required) if (!keys.includes(k)) out.push(`${c.where}: ${name} needs the argument key ${k}`);
      }
    }
  }
  return out;
}

/** Every .ts/.tsx file below dir, tests left out. */
export function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sourceFiles(p));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(p);
  }
  return out;
}

/** The calls of every front-end source below `src`, named relative to `root`. */
export function frontEndCalls(src: string, root: string): CommandCall[] {
  return sourceFiles(src).flatMap((f) => callsIn(readFileSync(f, "utf8"), relative(root, f)));
}
