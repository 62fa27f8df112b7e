import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { McpServerView } from "../../client/mcp";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { McpPage } from "./McpPage";

let unmount = () => {};
afterEach(() => unmount());

const server: McpServerView = {
  name: "everything",
  command: "npx",
  args: ["-y", "pkg"],
  env_keys: ["TOKEN"],
  enabled: true,
  trusted: false,
  status: "idle",
  info: "",
  error: null,
  tools: [],
  log: [],
};
const sum = {
  name: "get-sum",
  description: "Adds two numbers",
  schema_summary: "a:number*, b:number*",
  input_schema: { type: "object", properties: { a: { type: "number" }, b: { type: "number" } }, required: ["a", "b"] },
};
const paths = { config: "/home/u/.morrowvane/mcp.json", claude_desktop: "/d", claude_code: "/c" };

async function setText(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  await act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

describe("tool-server page", () => {
  it("connects a server, shows its tools and tries one", async () => {
    const sent = fakeBackEnd({
      mcp_list: () => [server],
      mcp_paths: () => paths,
      mcp_connect: () => ({ ...server, status: "ok", info: "mcp-servers/everything 2.0.0", tools: [sum], log: ["started"] }),
      mcp_call_tool: () => ({ text: "The sum of 1 and 2 is 3.", is_error: false }),
    });
    const r = await renderAt(<McpPage />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("$ npx (+2 args)   env: TOKEN=••••");
    await click(button(r.host, "Connect / Test"));
    expect(r.host.textContent).toContain("connected · mcp-servers/everything 2.0.0 · 1 tool");
    expect(r.host.textContent).toContain("args: a:number*, b:number*");
    expect(r.host.textContent).toContain("LOG · 1 line (stderr)");
    await click(button(r.host, "Try"));
    const box = r.host.querySelector(".mcp-try textarea") as HTMLTextAreaElement;
    expect(JSON.parse(box.value)).toEqual({ a: 0, b: 0 });
    await setText(box, '{"a": 1, "b": 2}');
    await click(button(r.host, "▶ Run"));
    expect(sent.find((m) => m.cmd === "mcp_call_tool")?.args).toEqual({ server: "everything", tool: "get-sum", arguments: { a: 1, b: 2 } });
    expect(r.host.querySelector("[aria-label='Tool output']")?.textContent).toBe("The sum of 1 and 2 is 3.");
    await setText(box, "[]");
    await click(button(r.host, "▶ Run"));
    expect(r.host.querySelector("[role=alert]")?.textContent).toBe("Arguments must be a JSON object.");
  });

  it("sends untouched environment values as the mask when editing", async () => {
    const sent = fakeBackEnd({ mcp_list: () => [server], mcp_paths: () => paths, mcp_save_server: () => null });
    const r = await renderAt(<McpPage />);
    unmount = r.unmount;
    await click(button(r.host, "Edit"));
    const dialog = document.querySelector("[role=dialog]") as HTMLElement;
    expect(dialog.querySelector("h2")?.textContent).toBe("Edit everything");
    await click(button(dialog, "Save"));
    expect(sent.find((m) => m.cmd === "mcp_save_server")?.args).toEqual({
      server: { name: "everything", command: "npx", args: ["-y", "pkg"], env: { TOKEN: "••••" } },
      original: "everything",
    });
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });

  it("checks a new server's name as it is typed and shows the import note", async () => {
    fakeBackEnd({
      mcp_list: () => [server],
      mcp_paths: () => paths,
      mcp_import: () => ({ label: "Claude Desktop", path: "/d", added: [], existing: [], skipped: [], error: "claude_desktop_config.json was not found." }),
    });
    const r = await renderAt(<McpPage />);
    unmount = r.unmount;
    await click(button(r.host, "+ Add server"));
    const dialog = document.querySelector("[role=dialog]") as HTMLElement;
    expect(dialog.textContent).toContain("Name is required.");
    await setText(dialog.querySelector("input") as HTMLInputElement, "everything");
    expect(dialog.textContent).toContain("A server with that name already exists.");
    expect(button(dialog, "Save")?.disabled).toBe(true);
    await click(button(dialog, "Cancel"));
    await click(button(r.host, "Import: Claude Desktop"));
    expect(r.host.querySelector("[role=status]")?.textContent).toContain("Claude Desktop: claude_desktop_config.json was not found.");
  });
});
