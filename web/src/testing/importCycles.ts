// Reads the front end's module graph (every relative import, export-from and dynamic import of
// its sources) and names each circle in it. Used by a unit test: a circle makes the order in
// which modules start depend on which one is reached first, and a page split into panels is
// only split when its files stand on each other one way.

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";

const SOURCE = /\.(ts|tsx)$/;
const EXTENSIONS = [".ts", ".tsx", "/index.ts", "/index.tsx"];

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (SOURCE.test(name) && !/\.d\.ts$/.test(name)) out.push(path);
  }
  return out;
}

/** The file a relative specifier names, or null for a package or a file that is not a source. */
export function resolveImport(from: string, specifier: string, exists: (path: string) => boolean = existsSync): string | null {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier);
  if (SOURCE.test(base) && exists(base)) return base;
  for (const ext of EXTENSIONS) if (exists(base + ext)) return base + ext;
  return null;
}

/** Each module's relative imports, keyed by file. Style sheets and assets are left out. */
export function importGraph(files: Map<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of files) {
    const info = ts.preProcessFile(text, true, true);
    const targets = info.importedFiles.map((f) => resolveImport(file, f.fileName, (p) => files.has(p))).filter((p): p is string => p !== null);
    graph.set(file, [...new Set(targets)]);
  }
  return graph;
}

/**
 * The graph's circles: one per strongly connected group of two or more modules (or a module
 * that imports itself), each given as a path that returns to where it starts.
 */
export function importCycles(graph: Map<string, string[]>): string[][] {
  // Tarjan's algorithm, without recursion so a deep graph cannot overflow the stack.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const onStack = new Set<string>();
  const stack: string[] = [];
  const groups: string[][] = [];
  let next = 0;
  for (const root of [...graph.keys()].sort()) {
    if (index.has(root)) continue;
    const work: { node: string; edge: number }[] = [{ node: root, edge: 0 }];
    index.set(root, next);
    low.set(root, next++);
    stack.push(root);
    onStack.add(root);
    while (work.length > 0) {
      const top = work[work.length - 1]!;
      const edges = graph.get(top.node) ?? [];
      if (top.edge < edges.length) {
        const to = edges[top.edge++]!;
        if (!index.has(to)) {
          index.set(to, next);
          low.set(to, next++);
          stack.push(to);
          onStack.add(to);
          work.push({ node: to, edge: 0 });
        } else if (onStack.has(to)) {
          low.set(top.node, Math.min(low.get(top.node)!, index.get(to)!));
        }
        continue;
      }
      work.pop();
      const parent = work[work.length - 1];
      if (parent) low.set(parent.node, Math.min(low.get(parent.node)!, low.get(top.node)!));
      if (low.get(top.node) === index.get(top.node)) {
        const group: string[] = [];
        let member: string;
        do {
          member = stack.pop()!;
          onStack.delete(member);
          group.push(member);
        } while (member !== top.node);
        if (group.length > 1 || (graph.get(top.node) ?? []).includes(top.node)) groups.push(group);
      }
    }
  }
  return groups.map((group) => circleThrough(graph, new Set(group)));
}

// One concrete circle inside a strongly connected group, found by a breadth-first walk from its
// first member (sorted) back to itself, so the message names real import lines.
function circleThrough(graph: Map<string, string[]>, group: Set<string>): string[] {
  const start = [...group].sort()[0]!;
  const came = new Map<string, string>();
  const queue = [start];
  while (queue.length > 0) {
    const at = queue.shift()!;
    for (const to of graph.get(at) ?? []) {
      if (!group.has(to)) continue;
      if (to === start) {
        const path = [start];
        for (let p = at; p !== start; p = came.get(p)!) path.splice(1, 0, p);
        return [...path, start];
      }
      if (!came.has(to)) {
        came.set(to, at);
        queue.push(to);
      }
    }
  }
  return [start, start];
}

/** The circles among the sources under `dir`, each path relative to `root`. */
export function frontEndCycles(dir: string, root: string): string[][] {
  const files = new Map(sources(dir).map((f) => [f, readFileSync(f, "utf8")] as const));
  return importCycles(importGraph(files)).map((c) => c.map((f) => relative(root, f)));
}
