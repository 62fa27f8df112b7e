import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";

const required = process.env.MV_E2E_REQUIRED === "1" || process.env.CI === "true";
const everything = resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "tests", "peers", "node_modules", ".bin", "mcp-server-everything");

describe("tool-server page", () => {
  const mv = useProgram();

  it("adds a server, connects it, tries a tool, keeps masked values on edit and imports", async ({ skip }) => {
    if (!existsSync(everything)) {
      if (required) throw new Error(`${everything} is not installed (scripts/setup installs tests/peers)`);
      skip();
    }
    const page = await mv.page();
    await page.goto(new URL("/mcp", mv.program.url).href);
    await expect.poll(() => page.getByText("(none yet)").count()).toBe(1);

    await page.getByRole("button", { name: "+ Add server" }).click();
    const dialog = page.getByRole("dialog", { name: "Add MCP server" });
    await dialog.getByLabel(/^Name/).fill("everything");
    await dialog.getByLabel(/^Command/).fill(everything);
    await dialog.getByLabel(/^Environment/).fill("TOKEN=abcd-1234");
    await dialog.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    const card = page.getByRole("listitem", { name: "everything" });
    await expect.poll(() => card.textContent()).toContain("env: TOKEN=••••");

    await card.getByRole("button", { name: "Connect / Test" }).click();
    await expect.poll(() => card.textContent(), { timeout: 30_000 }).toContain("connected · mcp-servers/everything 2.0.0 · 13 tools");
    const sum = card.locator("li", { hasText: "✦ get-sum" });
    expect(await sum.textContent()).toContain("args: a:number*, b:number*");
    await sum.getByRole("button", { name: "Try" }).click();
    await sum.getByLabel("Arguments (JSON)").fill('{"a": 1, "b": 2}');
    await sum.getByRole("button", { name: "▶ Run" }).click();
    await expect.poll(() => sum.getByLabel("Tool output").textContent(), { timeout: 20_000 }).toBe("The sum of 1 and 2 is 3.");

    // Editing shows the stored value as the mask and keeps it.
    await card.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("dialog", { name: "Edit everything" });
    expect(await edit.getByLabel(/^Environment/).inputValue()).toBe("TOKEN=••••");
    await edit.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    const file = join(mv.folders.home, ".morrowvane", "mcp.json");
    const saved = JSON.parse(readFileSync(file, "utf8"));
    expect(saved.mcpServers.everything.env).toEqual({ TOKEN: "abcd-1234" });
    // The edit disconnected it.
    await expect.poll(() => card.textContent()).toContain("not connected");

    mkdirSync(mv.folders.home, { recursive: true });
    writeFileSync(join(mv.folders.home, ".claude.json"), JSON.stringify({ mcpServers: { notes: { command: "notes-server" }, web: { url: "https://x.test" } } }));
    await page.getByRole("button", { name: "Import: Claude Code" }).click();
    await expect.poll(() => page.locator(".banner[role=status]").textContent()).toContain(
      "Claude Code: imported 1 stdio server (notes). Imported servers start untrusted.",
    );
    expect(await page.locator(".banner[role=status]").textContent()).toContain("skipped: web (remote transport, stdio only)");
    await expect.poll(() => page.getByRole("listitem", { name: "notes" }).count()).toBe(1);
    await page.close();
  });
});

describe("skills page", () => {
  const mv = useProgram();

  it("reads a skill raw and rendered and scaffolds a new one", async () => {
    const dir = join(mv.folders.home, ".morrowvane", "skills", "greeting");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "SKILL.md"), "---\nname: greeting\ndescription: Says hello\n---\n# Greeting steps\n\nSay hello.\n");
    writeFileSync(join(dir, "notes.md"), "x");
    const page = await mv.page();
    await page.goto(new URL("/skills", mv.program.url).href);
    const row = page.getByRole("button", { name: /greeting/ }).first();
    await row.waitFor();
    expect(await row.textContent()).toContain("Says hello");
    await expect.poll(() => page.locator(".skill-raw").textContent()).toContain("name: greeting");
    expect(await page.getByText("Other files:").textContent()).toContain("notes.md");
    await page.getByRole("radio", { name: "RENDERED" }).click();
    await expect.poll(() => page.locator(".md h1").textContent()).toBe("Greeting steps");

    await page.getByRole("button", { name: "+ New skill" }).click();
    await expect.poll(() => page.locator(".banner[role=status]").textContent()).toContain("Edit its SKILL.md, then Rescan.");
    expect(existsSync(join(mv.folders.home, ".morrowvane", "skills", "my-skill-1", "SKILL.md"))).toBe(true);
    await expect.poll(() => page.locator("[aria-current=true]").textContent()).toContain("my-skill-1");
    await page.close();
  });
});
