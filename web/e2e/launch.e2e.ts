import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";
import { agentRuntime, calls, said } from "./standin_models";

const MODEL = "qwen3:8b";
const required = process.env.MV_E2E_REQUIRED === "1" || process.env.CI === "true";
const everything = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "tests", "peers", "node_modules", ".bin", "mcp-server-everything");

describe("the launch form's options", () => {
  const mv = useProgram();
  const standin = useStandin(agentRuntime(MODEL, []));

  it("offers an enabled tool server and an installed skill; a run with MCP tools calls echo after Allow and loads the skill", async ({ skip }) => {
    if (!existsSync(everything)) {
      if (required) throw new Error(`${everything} is not installed (scripts/setup installs tests/peers)`);
      skip();
    }
    const project = join(mv.folders.root, "toolbox");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "README.md"), "tools\n");
    const skill = join(mv.folders.home, ".morrowvane", "skills", "greeting");
    mkdirSync(skill, { recursive: true });
    writeFileSync(join(skill, "SKILL.md"), "---\nname: greeting\ndescription: Says hello\n---\n# Greeting steps\n\nWave twice, then say hello.\n");
    await standin.setScript(
      agentRuntime(MODEL, [
        calls(MODEL, "mcp__everything__echo", { message: "hello from the run" }),
        calls(MODEL, "use_skill", { name: "greeting" }),
        said(MODEL, "DONE: echoed and greeted"),
      ]),
    );

    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    await bridgeCall(page, "mcp_save_server", { server: { name: "everything", command: everything, args: [], env: {} }, original: null });
    await bridgeCall(page, "mcp_set_flags", { name: "everything", enabled: true, trusted: null });
    await page.goto(new URL("/agents", mv.program.url).href);
    const form = page.locator(".ag-launch");
    await form.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();

    // The form shows both, and what a read-only run would not get.
    const skills = form.getByRole("group", { name: /✦ Skills/ });
    await expect.poll(() => skills.textContent(), { timeout: 20_000 }).toContain("1 of 1 offered");
    expect(await skills.getByRole("checkbox", { name: /greeting/ }).isChecked()).toBe(true);
    expect(await skills.textContent()).toContain("wren");
    expect(await skills.textContent()).toContain("loads the rest with use_skill");
    await skills.getByRole("button", { name: "none" }).click();
    expect(await skills.textContent()).toContain("0 of 1 offered");
    await skills.getByRole("button", { name: "all" }).click();
    expect(await skills.textContent()).toContain("1 of 1 offered");
    const mcp = form.getByRole("checkbox", { name: /MCP tools/ });
    await expect.poll(() => form.textContent()).toContain(
      "1 enabled server. Each call asks for approval unless its server is trusted and access is Auto-approve edits.",
    );
    expect(await form.textContent()).not.toContain("No MCP server is enabled yet.");
    expect(await form.textContent()).toContain("No indexed collection yet.");
    await form.getByRole("radio", { name: /READ ONLY/ }).click();
    expect(await mcp.isDisabled()).toBe(true);
    expect(await form.textContent()).toContain("Never offered in Read only sessions.");
    await form.getByRole("radio", { name: /ASK BEFORE CHANGES/ }).click();
    await mcp.check();

    await expect.poll(() => form.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await form.getByLabel("Objective", { exact: true }).fill("Echo a line and greet");
    await form.getByRole("button", { name: "▶ Launch" }).click();

    const card = page.getByRole("group", { name: "Approval" });
    await card.getByText("APPROVAL NEEDED").waitFor({ timeout: 60_000 });
    expect(await card.textContent()).toContain("MCP server: everything");
    expect(await card.textContent()).toContain("Tool: echo");
    await card.getByRole("button", { name: "Allow" }).click();
    const result = page.getByLabel("Result");
    await expect.poll(() => result.locator(".ag-result-head").textContent(), { timeout: 60_000 }).toBe("✓ Done");
    expect(await result.textContent()).toContain("echoed and greeted");
    await eventually(() => sqlite(mv.folders.db, "SELECT state FROM agent_runs"), (s) => s === "done", "the run is stored done");

    // What the launch sent, and what the model was given back.
    const config = JSON.parse(sqlite(mv.folders.db, "SELECT config FROM agent_runs")) as Record<string, unknown>;
    expect(config).toMatchObject({ mcp: true, skills: ["greeting"], access: "ask", harness: "wren" });
    const chats = (await standin.requests()).filter((r) => r.path === "/api/chat");
    expect(chats).toHaveLength(3);
    const offered = (JSON.parse(chats[0]!.body) as { tools: { function: { name: string } }[] }).tools.map((t) => t.function.name);
    expect(offered).toEqual(expect.arrayContaining(["mcp__everything__echo", "use_skill"]));
    expect(chats[1]!.body).toContain("Echo: hello from the run");
    expect(chats[2]!.body).toContain("Wave twice, then say hello.");
    await page.close();
  });

  it("launches with a ticked Library collection: the page sends its id and the run gets the search tool", async () => {
    const project = join(mv.folders.root, "reading");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(project, "README.md"), "notes\n");
    await standin.setScript(agentRuntime(MODEL, [said(MODEL, "DONE: searched")]));
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "add_project", { path: project });
    // An indexed collection, as the Library page leaves one.
    await bridgeCall(page, "library_list_collections");
    const library = join(mv.folders.data, "morrowvane", "library", "library.sqlite");
    sqlite(
      library,
      "INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES ('col-1', 'Field notes', 'now', 'nomic-embed-text', 4);" +
        "INSERT INTO docs(collection_id, path, name, status, chunks) VALUES ('col-1', '/n/a.md', 'a.md', 'indexed', 2);",
    );
    await page.goto(new URL("/agents", mv.program.url).href);
    const form = page.locator(".ag-launch");
    await form.getByRole("heading", { name: /LAUNCH AGENT/ }).waitFor();
    const search = form.getByRole("checkbox", { name: /Let the agent search my documents/ });
    await search.waitFor({ timeout: 20_000 });
    await search.check();
    await form.getByRole("checkbox", { name: /Field notes/ }).check();
    await expect.poll(() => form.getByLabel("Model", { exact: true }).inputValue(), { timeout: 20_000 }).toBe(MODEL);
    await form.getByLabel("Objective", { exact: true }).fill("Look it up in my notes");
    await form.getByRole("button", { name: "▶ Launch" }).click();
    await expect.poll(() => page.getByLabel("Result").locator(".ag-result-head").textContent(), { timeout: 60_000 }).toBe("✓ Done");
    expect(await page.locator(".error-line").count()).toBe(0);
    const config = JSON.parse(sqlite(mv.folders.db, "SELECT config FROM agent_runs ORDER BY created_at DESC LIMIT 1")) as Record<string, unknown>;
    expect(config.library).toEqual({ collections: ["col-1"] });
    const chats = (await standin.requests()).filter((r) => r.path === "/api/chat");
    const offered = (JSON.parse(chats.at(-1)!.body) as { tools: { function: { name: string } }[] }).tools.map((t) => t.function.name);
    expect(offered).toContain("search_docs");
    await page.close();
  });
});
