import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { Skill, SkillsListing } from "../../client/mcp";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { SkillsPage } from "./SkillsPage";

let unmount = () => {};
afterEach(() => unmount());

const theirs: Skill = { id: "/home/u/.claude/skills/a", name: "alpha", description: "", dir: "/home/u/.claude/skills/a", source: "Claude Code" };
const mine: Skill = { id: "/home/u/.morrowvane/skills/b", name: "beta", description: "Does b", dir: "/home/u/.morrowvane/skills/b", source: "Morrowvane" };
const listing = (include: boolean): SkillsListing => ({
  skills: include ? [theirs, mine] : [mine],
  include_claude: include,
  wren_dir: "/home/u/.morrowvane/skills",
  claude_dir: "/home/u/.claude/skills",
});

describe("skills page", () => {
  it("reads the first skill, switches Claude Code skills off and searches", async () => {
    let include = true;
    const sent = fakeBackEnd({
      skills_list: ({ includeClaudeSkills }) => {
        if (typeof includeClaudeSkills === "boolean") include = includeClaudeSkills;
        return listing(include);
      },
      skills_read: ({ id }) => ({ text: `---\nname: x\n---\n# ${id}`, truncated: false, files: ["a.md", "b.md"] }),
    });
    const r = await renderAt(<SkillsPage />);
    unmount = r.unmount;
    await settle(30);
    expect(r.host.textContent).toContain("sources: ~/.morrowvane/skills + ~/.claude/skills");
    expect(r.host.querySelector("[aria-current=true]")?.textContent).toContain("alpha");
    expect(r.host.querySelector(".skill-raw")?.textContent).toBe(`---\nname: x\n---\n# ${theirs.id}`);
    expect(r.host.textContent).toContain("Other files: a.md  ·  b.md");
    await click(button(r.host, "RENDERED"));
    expect(r.host.querySelector(".md h1")?.textContent).toBe(theirs.id);

    await click(r.host.querySelector("[role=switch]"));
    await settle(30);
    expect(sent.filter((m) => m.cmd === "skills_list").at(-1)?.args).toEqual({ includeClaudeSkills: false });
    expect(r.host.textContent).not.toContain("~/.claude/skills");
    expect(r.host.querySelector("[aria-current=true]")?.textContent).toContain("beta");

    const search = r.host.querySelector("[aria-label='Search skills']") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(search, "nothing");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(r.host.textContent).toContain("No skill matches “nothing”.");
  });

  it("creates a skill and selects it", async () => {
    const made: Skill = { ...mine, id: "/home/u/.morrowvane/skills/my-skill-1", dir: "/home/u/.morrowvane/skills/my-skill-1", name: "my-skill-1" };
    let created = false;
    fakeBackEnd({
      skills_list: () => ({ ...listing(false), skills: created ? [mine, made] : [mine] }),
      skills_read: () => ({ text: "x", truncated: true, files: [] }),
      skills_create: () => {
        created = true;
        return made.dir;
      },
    });
    const r = await renderAt(<SkillsPage />);
    unmount = r.unmount;
    await click(button(r.host, "+ New skill"));
    await settle(30);
    expect(r.host.textContent).toContain(`Created ${made.dir}. Edit its SKILL.md, then Rescan.`);
    expect(r.host.querySelector("[aria-current=true]")?.textContent).toContain("my-skill-1");
    expect(r.host.textContent).toContain("Showing the first 200 KB. Open the file for the rest.");
  });
});
