import { describe, expect, it } from "vitest";
import type { McpServerView } from "../../client/mcp";
import { commandLine, importNote, inputOf, parseArguments, parseEnv, statusText, tryArguments, validate } from "./mcpModel";

const view = (over: Partial<McpServerView> = {}): McpServerView => ({
  name: "fs",
  command: "npx",
  args: [],
  env_keys: [],
  enabled: true,
  trusted: false,
  status: "idle",
  info: "",
  error: null,
  tools: [],
  log: [],
  ...over,
});

describe("tool-server page model", () => {
  it("words a card's status", () => {
    const tool = { name: "t", description: "", schema_summary: "", input_schema: {} };
    const cases: [Partial<McpServerView>, boolean, string][] = [
      [{ status: "ok", info: "srv 1.0", tools: [tool] }, false, "connected · srv 1.0 · 1 tool"],
      [{ status: "ok", tools: [tool, tool] }, false, "connected · 2 tools"],
      [{ status: "failed", error: "boom" }, false, "✗ boom"],
      [{ status: "failed" }, false, "✗ failed"],
      [{ status: "ok" }, true, "connecting…"],
      [{}, false, "not connected"],
      [{ enabled: false }, false, "disabled"],
    ];
    for (const [over, busy, text] of cases) expect(statusText(view(over), busy)).toBe(text);
    expect(commandLine(view({ args: ["-y", "pkg"], env_keys: ["A", "B"] }))).toBe("$ npx (+2 args)   env: A=•••• B=••••");
    expect(commandLine(view({ args: ["x"] }))).toBe("$ npx (+1 arg)");
  });

  it("checks the editor in order and reads its lines", () => {
    const cases: [string, string, string][] = [
      ["", "npx", "Name is required."],
      ["a b", "npx", "Name may only use letters, digits, - and _."],
      ["taken", "npx", "A server with that name already exists."],
      ["ok", "  ", "Command is required."],
      [" ok-1_ ", "npx", ""],
    ];
    for (const [name, command, problem] of cases) expect(validate({ name, command, args: "", env: "" }, ["taken"])).toBe(problem);
    expect(parseEnv("A=1\n=x\nKEY\n B = two=2 \n")).toEqual({ A: "1", B: " two=2 " });
    expect(inputOf({ name: " fs ", command: " npx ", args: " -y \n\n pkg ", env: "T=••••" })).toEqual({
      name: "fs",
      command: "npx",
      args: ["-y", "pkg"],
      env: { T: "••••" },
    });
  });

  it("writes the import note", () => {
    const base = { label: "Claude Code", path: "/h/.claude.json", added: [], existing: [], skipped: [], error: null };
    expect(importNote({ ...base, error: ".claude.json was not found." })).toBe("Claude Code: .claude.json was not found.");
    expect(importNote({ ...base, added: ["a", "b"], existing: ["c"], skipped: ["d (remote transport, stdio only)", "e (not an object)"] })).toBe(
      "Claude Code: imported 2 stdio servers (a, b). Imported servers start untrusted.\nalready configured, left alone: c\nskipped: d (remote transport, stdio only); e (not an object)",
    );
    expect(importNote({ ...base, added: ["a"] })).toBe("Claude Code: imported 1 stdio server (a). Imported servers start untrusted.");
  });

  it("fills the Try box and reads it back", () => {
    const schema = {
      type: "object",
      properties: { path: { type: "string" }, count: { type: "integer" }, flag: { type: ["boolean", "null"] }, opt: { type: "number" } },
      required: ["path", "count", "flag", 3],
    };
    expect(JSON.parse(tryArguments(schema))).toEqual({ path: "", count: 0, flag: false });
    expect(tryArguments({ type: "object" })).toBe("{}");
    expect(parseArguments("  ")).toEqual({ args: {} });
    expect(parseArguments("[1]")).toEqual({ error: "Arguments must be a JSON object." });
    expect((parseArguments("{nope") as { error: string }).error.startsWith("Arguments are not valid JSON: ")).toBe(true);
  });
});
