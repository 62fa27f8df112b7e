import { describe, expect, it } from "vitest";
import { matches, shortenHome, withoutFrontMatter } from "./skillsModel";

describe("skills page model", () => {
  it("removes front matter for the rendered view", () => {
    const cases: [string, string][] = [
      ["---\nname: x\n---\n# Title\n", "# Title\n"],
      ["\uFEFF---\r\nname: x\r\n---\r\nBody", "Body"],
      ["# No front matter\n---\n", "# No front matter\n---\n"],
      ["---\nname: unclosed\n", "---\nname: unclosed\n"],
    ];
    for (const [text, want] of cases) expect(withoutFrontMatter(text)).toBe(want);
  });

  it("shortens the home folder and matches without case", () => {
    expect(shortenHome("/home/ada/.morrowvane/skills")).toBe("~/.morrowvane/skills");
    expect(shortenHome("/srv/skills")).toBe("/srv/skills");
    const s = { id: "1", name: "PDF", description: "Reads Documents", dir: "/x", source: "Morrowvane" };
    expect(matches(s, "pdf")).toBe(true);
    expect(matches(s, "docu")).toBe(true);
    expect(matches(s, "zzz")).toBe(false);
  });
});
