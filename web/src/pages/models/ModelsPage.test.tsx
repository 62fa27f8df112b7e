import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { Bridge } from "../../client/bridge";
import { useTransportForTests } from "../../client/index";
import { appStatus } from "../../client/stores";
import { button, click, renderAt, settle } from "../../testing/render";
import { ModelsPage } from "./ModelsPage";

type Call = { id: number; cmd: string; args: Record<string, unknown>; done: boolean };

/** A back end whose replies the test gives by hand, in any order. */
function heldBackEnd(auto: Record<string, unknown>) {
  const calls: Call[] = [];
  const bridge = new Bridge((text) => {
    const m = JSON.parse(text) as Call;
    const c = { ...m, done: false };
    calls.push(c);
    if (m.cmd in auto) {
      c.done = true;
      queueMicrotask(() => bridge.receive({ kind: "reply", id: m.id, ok: true, value: auto[m.cmd] }));
    }
  });
  useTransportForTests({ bridge });
  const open = (cmd: string, arg?: string) => {
    const c = calls.find((x) => !x.done && x.cmd === cmd && (arg === undefined || x.args.name === arg));
    if (!c) throw new Error(`no open ${cmd} call`);
    c.done = true;
    return c;
  };
  return {
    calls,
    reply: async (cmd: string, value: unknown, arg?: string) => {
      const c = open(cmd, arg);
      await act(async () => bridge.receive({ kind: "reply", id: c.id, ok: true, value }));
      await settle();
    },
    fail: async (cmd: string, error: string, arg?: string) => {
      const c = open(cmd, arg);
      await act(async () => bridge.receive({ kind: "reply", id: c.id, ok: false, error }));
      await settle();
    },
    progress: async (seq: number, data: unknown) => {
      const c = calls.find((x) => x.cmd === "pull_model" && !x.done);
      const ch = (c?.args.onProgress as { __channel: number }).__channel;
      await act(async () => bridge.receive({ kind: "channel", channel: ch, seq, data }));
    },
  };
}

const model = (name: string) => ({ name, size: 4_700_000_000, modified_at: "", family: "llama", parameter_size: "8B", quantization: "Q4_K_M" });
const status = { connected: true, endpoint: "http://127.0.0.1:11434", version: "0.5.1", error: null };

function typeInto(input: HTMLInputElement, text: string) {
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

let unmount = () => {};
afterEach(() => unmount());

describe("models page", () => {
  it("shows only the details of the model selected last", async () => {
    const be = heldBackEnd({ list_models: [model("b"), model("a")], ollama_status: status });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    const names = [...r.host.querySelectorAll("tbody tr td:first-child")].map((td) => td.textContent);
    expect(names).toEqual(["a", "b"]);

    await click(r.host.querySelector("[aria-label='Details for a']"));
    await click(r.host.querySelector("[aria-label='Details for b']"));
    await be.reply("model_details", { capabilities: ["tools"], context_length: 8192, license: "B licence" }, "b");
    await be.reply("model_details", { capabilities: ["vision"], context_length: 4096, license: "A licence" }, "a");
    const drawer = r.host.querySelector("aside")!;
    expect(drawer.textContent).toContain("B licence");
    expect(drawer.textContent).not.toContain("A licence");
    expect(drawer.textContent).toContain("✓ Can drive agents");
  });

  it("closes the drawer when the selected model is deleted, and reloads", async () => {
    const be = heldBackEnd({ list_models: [model("a")], ollama_status: status, model_details: { capabilities: [], context_length: null, license: null } });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    await click(r.host.querySelector("[aria-label='Details for a']"));
    await click(button(r.host, "Delete…"));
    expect(document.body.textContent).toContain("Delete a from this computer?");
    expect(document.body.textContent).toContain("This frees 4.7 GB.");
    await click(button(document.body, "Delete a"));
    await be.reply("delete_model", null);
    expect(r.host.querySelector("aside")).toBeNull();
    expect(be.calls.filter((c) => c.cmd === "list_models")).toHaveLength(2);
  });

  it("shows a failed delete with the model's name", async () => {
    const be = heldBackEnd({ list_models: [model("a")], ollama_status: status, model_details: { capabilities: [], context_length: null, license: null } });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    await click(r.host.querySelector("[aria-label='Details for a']"));
    await click(button(r.host, "Delete…"));
    await click(button(document.body, "Delete a"));
    await be.fail("delete_model", "model is in use");
    expect(r.host.textContent).toContain("Could not delete a: model is in use");
    expect(r.host.querySelector("aside")).not.toBeNull();
  });

  it("pulls with progress, clears the field on success and keeps it on failure", async () => {
    const be = heldBackEnd({ list_models: [], ollama_status: status });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    const field = r.host.querySelector<HTMLInputElement>("[aria-label='Model name to download']")!;
    typeInto(field, " tiny:1b ");
    await click(button(r.host, "Pull"));
    expect(appStatus.get().pulling).toBe(true);
    expect(field.disabled).toBe(true);
    await be.progress(0, { type: "progress", status: "pulling abc", completed: 500, total: 1000 });
    expect(r.host.querySelector("[role='progressbar']")?.getAttribute("aria-valuenow")).toBe("50");
    expect(r.host.querySelector(".pull-line")?.textContent).toBe("tiny:1b · pulling abc50%  500 B / 1.0 KB");
    await be.reply("pull_model", null);
    expect(field.value).toBe("");
    expect(appStatus.get().pulling).toBe(false);
    expect(r.host.querySelector("[role='progressbar']")).toBeNull();

    typeInto(field, "nope:1b");
    await click(button(r.host, "Pull"));
    await be.fail("pull_model", "pull model manifest: file does not exist");
    expect(field.value).toBe("nope:1b");
    expect(r.host.querySelector("[role='alert']")?.textContent).toBe("pull model manifest: file does not exist");
  });

  it("shows no error when a cancelled pull's call fails", async () => {
    const be = heldBackEnd({ list_models: [], ollama_status: status, cancel_pull: null });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    typeInto(r.host.querySelector<HTMLInputElement>("[aria-label='Model name to download']")!, "big:70b");
    await click(button(r.host, "Pull"));
    await click(button(r.host, "Cancel"));
    expect(r.host.querySelector(".pull-line")?.textContent).toContain("big:70b · cancelling");
    expect(be.calls.find((c) => c.cmd === "cancel_pull")?.args).toEqual({ name: "big:70b" });
    await be.fail("pull_model", "The download was cancelled.");
    expect(r.host.querySelector("[role='alert']")).toBeNull();
    expect(r.host.querySelector<HTMLInputElement>("[aria-label='Model name to download']")!.value).toBe("big:70b");
  });

  it("shows a list failure as a banner", async () => {
    const be = heldBackEnd({ ollama_status: status });
    const r = await renderAt(<ModelsPage />);
    unmount = r.unmount;
    await be.fail("list_models", "connection refused");
    expect(r.host.textContent).toContain("Could not list models: connection refused");
  });
});
