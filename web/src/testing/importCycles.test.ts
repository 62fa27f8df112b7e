import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { frontEndCycles, importCycles, importGraph } from "./importCycles";

const web = resolve(__dirname, "..", "..");

describe("the front end's imports", () => {
  it("run one way: no module reaches itself through its imports", () => {
    expect(frontEndCycles(resolve(web, "src"), web)).toEqual([]);
  }, 30_000);

  it("a circle is named through every kind of import, and a one-way graph has none", () => {
    const files = new Map([
      ["/w/a.tsx", `import { b } from "./b";\nimport "./a.css";\nimport React from "react";`],
      ["/w/b.ts", `export { c } from "./sub";`],
      ["/w/sub/index.ts", `import type { A } from "../a";\nexport const c = 1;`],
      ["/w/d.ts", `const e = () => import("./e");`],
      ["/w/e.ts", `import { d } from "./d.ts";`],
      ["/w/self.ts", `import { x } from "./self";`],
      ["/w/leaf.ts", `import { b } from "./b";`],
    ]);
    const cycles = importCycles(importGraph(files));
    expect(cycles).toEqual(
      expect.arrayContaining([["/w/a.tsx", "/w/b.ts", "/w/sub/index.ts", "/w/a.tsx"], ["/w/d.ts", "/w/e.ts", "/w/d.ts"], ["/w/self.ts", "/w/self.ts"]]),
    );
    expect(cycles).toHaveLength(3);

    const oneWay = new Map([
      ["/w/page.tsx", `import { Panel } from "./Panel";\nimport { model } from "./model";`],
      ["/w/Panel.tsx", `import { model } from "./model";`],
      ["/w/model.ts", `export const model = 1;`],
    ]);
    expect(importCycles(importGraph(oneWay))).toEqual([]);
  });
});
