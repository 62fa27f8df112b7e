import { describe, expect, it } from "vitest";
import type { ImageModel } from "../../client/images";
import type { LibraryCollection } from "../../client/library";
import type { McpServerView, Skill } from "../../client/mcp";
import type { ModelEntry } from "../../client/types";
import {
  imageNote,
  indexedCollections,
  launchConfig,
  librarySummary,
  libraryNote,
  mcpNotes,
  skillSource,
  skillsSummary,
  toggled,
  type LaunchChoices,
} from "./launchOptions";

const server = (name: string, enabled: boolean, trusted: boolean) => ({ name, enabled, trusted }) as McpServerView;
const skill = (name: string, source: string) => ({ id: name, name, description: "", dir: "", source }) as Skill;
const collection = (id: string, chunks: number) => ({ id, name: id, chunks, files: 1 }) as LibraryCollection;
const image = (id: string, provider: string, local: boolean) =>
  ({ id, model: id, label: id, provider_id: provider, provider_name: provider, local }) as ImageModel;

describe("the launch form's options", () => {
  it("counts the offered skills and names each one's source", () => {
    const skills = [skill("a", "Morrowvane"), skill("b", "Claude Code"), skill("c", "Morrowvane")];
    expect(skillsSummary(["a", "b", "gone"], skills)).toBe("2 of 3 offered");
    expect(skillsSummary([], skills)).toBe("0 of 3 offered");
    expect(skills.map(skillSource)).toEqual(["wren", "claude", "wren"]);
  });

  it.each([
    ["wren", "ask", [], "0 enabled servers. Each call asks for approval unless its server is trusted and access is Auto-approve edits.", "No MCP server is enabled yet."],
    ["wren", "auto", [server("a", true, false), server("b", false, true)], "1 enabled server. Each call asks for approval unless its server is trusted and access is Auto-approve edits.", ""],
    ["wren", "read_only", [server("a", true, true)], "Never offered in Read only sessions.", ""],
    ["claude", "auto", [server("a", true, false)], "Claude Code cannot ask, so it only gets servers that are enabled and trusted (0 now).", "None of the enabled servers is trusted, so Claude Code would get no MCP tools."],
    ["claude", "auto", [server("a", true, true), server("b", false, true)], "Claude Code cannot ask, so it only gets servers that are enabled and trusted (1 now).", ""],
    ["claude", "auto", [], "Claude Code cannot ask, so it only gets servers that are enabled and trusted (0 now).", "No MCP server is enabled yet."],
    ["codex", "auto", [server("a", true, true)], "Codex does not get skills or MCP tools from Morrowvane.", ""],
  ])("%s in %s: the tool-server note", (harness, access, servers, note, warning) => {
    expect(mcpNotes(harness, access, servers)).toEqual({ note, warning });
  });

  it("sums up the library pick over the indexed collections only", () => {
    const indexed = indexedCollections([collection("x", 4), collection("empty", 0), collection("y", 9)]);
    expect(indexed.map((c) => c.id)).toEqual(["x", "y"]);
    expect(librarySummary(false, ["x"], indexed)).toBe("off");
    expect(librarySummary(true, [], indexed)).toBe("all 2 indexed collections");
    expect(librarySummary(true, ["y", "empty"], indexed)).toBe("1 of 2 collections");
    const cloud = { id: "acme::big", source: "cloud", provider_name: "Acme" } as ModelEntry;
    expect(libraryNote(cloud)).toBe("☁ Passages the agent finds in these collections are sent to Acme as part of the conversation.");
    expect(libraryNote({ id: "qwen3:8b", source: "local" } as ModelEntry)).toBe("Passages stay on this machine with a local model.");
  });

  it("ticks a name once, and says where image prompts go", () => {
    expect(toggled(["a", "b"], "a", true)).toEqual(["b", "a"]);
    expect(toggled(["a", "b"], "a", false)).toEqual(["b"]);
    expect(toggled([], "c", false)).toEqual([]);
    const models = [image("g1", "Gemini", false), image("sd", "forge", true)];
    expect(imageNote(models[1], "ask")).toBe("Runs on this computer (forge). Image prompts the agent writes stay here. Each image waits for your OK.");
    expect(imageNote(models[0], "auto")).toBe("☁ Image prompts the agent writes are sent to Gemini. Images are saved into the project without asking, like file edits.");
    expect(imageNote(models[0], "read_only")).toBe("");
    expect(imageNote(undefined, "ask")).toBe("");
  });
});

describe("what a launch sends", () => {
  const base: LaunchChoices = {
    project: "/p",
    harness: "wren",
    account: false,
    model: "qwen3:8b",
    harnessModel: "",
    objective: "  do it \n",
    access: "ask",
    think: true,
    canThink: true,
    imageModel: "forge::sd",
    skills: ["greeting"],
    claudeSetup: true,
    mcp: true,
    library: true,
    collections: ["c1"],
    ownBranch: true,
    branchAllowed: true,
    web: true,
    webAllowed: true,
  };

  it("hands the built-in agent everything picked", () => {
    expect(launchConfig(base)).toEqual({
      project_path: "/p",
      model: "qwen3:8b",
      objective: "do it",
      access: "ask",
      think: true,
      image_model: "forge::sd",
      harness: "wren",
      skills: ["greeting"],
      claude_setup: false,
      mcp: true,
      library: { collections: ["c1"] },
      own_branch: true,
      web: true,
    });
  });

  it.each([
    ["read only drops the tool servers and images, keeps the read-only search", { access: "read_only" }, { mcp: false, image_model: null, library: { collections: ["c1"] } }],
    ["no image model and the library off", { imageModel: "", library: false }, { image_model: null, library: null }],
    ["an empty pick searches every collection", { collections: [] }, { library: { collections: [] } }],
    ["MCP off", { mcp: false }, { mcp: false }],
    ["claude gets tool servers and its own setup, nothing built-in", { harness: "claude", access: "auto" }, { mcp: true, claude_setup: true, skills: [], library: null, image_model: null, think: false }],
    ["claude in account mode sends no model", { harness: "claude", account: true }, { model: "" }],
    ["codex gets none of them", { harness: "codex", access: "auto" }, { mcp: false, claude_setup: false, skills: [], library: null, image_model: null }],
    ["cursor sends its own model name", { harness: "cursor", account: true, harnessModel: " fast " }, { model: "fast", mcp: false }],
    ["no copy where none is allowed, no web where it is off", { branchAllowed: false, webAllowed: false }, { own_branch: false, web: false }],
  ])("%s", (_name, change, expected) => {
    expect(launchConfig({ ...base, ...change })).toMatchObject(expected);
  });
});
