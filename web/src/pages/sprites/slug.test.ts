import { describe, expect, it } from "vitest";
import { spriteSlug } from "./slug";

describe("sprite slug", () => {
  it("keeps ASCII letters and digits and fits the back end's id rule", () => {
    const cases: [string, string][] = [
      ["My Fox!", "my-fox"],
      ["my fox", "my-fox"],
      ["Füchsin", "f-chsin"],
      ["狐", "sprite"],
      ["  --  ", "sprite"],
      ["a".repeat(39) + " b", "a".repeat(39)],
      ["Ghost_2", "ghost-2"],
    ];
    for (const [name, slug] of cases) {
      expect(spriteSlug(name)).toBe(slug);
      expect(spriteSlug(name)).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    }
  });
});
