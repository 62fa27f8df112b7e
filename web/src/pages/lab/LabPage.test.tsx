import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { LabPage } from "./LabPage";
import { lab } from "./labStore";

let unmount = () => {};
afterEach(() => unmount());

const result = (grade: string, tps: number) => ({ tool_call: grade === "F" ? "none" : "native", tokens_per_second: tps, first_token: 1.25, context: 8192, tested: "2026-12-26T10:00:00Z", grade });

describe("lab page", () => {
  it("tests the agent-capable models, grades them and marks a failure", async () => {
    const sent = fakeBackEnd({
      list_all_models: () => [
        { id: "qwen3:8b", label: "qwen3:8b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
        { id: "tiny:1b", label: "tiny:1b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
        { id: "embed:1", label: "embed:1", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null },
        { id: "acme::gpt", label: "gpt", source: "cloud", provider_id: "acme", provider_name: "Acme", context_length: null },
      ],
      model_details: ({ name }) => ({
        capabilities: name === "embed:1" ? ["embedding"] : name === "tiny:1b" ? ["completion"] : ["completion", "tools"],
      }),
      lab_snapshot: () => ({ results: {}, history: [] }),
      lab_run: ({ models, onEvent }, emit) => {
        expect(models).toEqual(["qwen3:8b"]);
        emit(onEvent, { type: "started", model: "qwen3:8b", index: 0, total: 1 });
        emit(onEvent, { type: "result", model: "qwen3:8b", result: result("A", 31.5) });
        emit(onEvent, { type: "finished", cancelled: false });
        return null;
      },
    });
    const r = await renderAt(<LabPage />, "/lab");
    unmount = r.unmount;
    await settle(30);
    const text = () => r.host.textContent ?? "";
    expect(text()).toContain("qwen3:8b");
    expect(text()).not.toContain("tiny:1b");
    expect(text()).not.toContain("embed:1");
    expect(text()).not.toContain("gpt");
    await click(button(r.host, "▶ TEST ALL AGENT-CAPABLE · 1"));
    await settle(30);
    expect(text()).toContain("✓ native");
    expect(text()).toContain(" 31.5");
    expect(text()).toContain("1.3s");
    expect(text()).toContain("8k");
    expect(sent.some((m) => m.cmd === "lab_run")).toBe(true);
    expect(lab.get().history).toHaveLength(1);
    expect(lab.get().active).toBe(false);
  });

  it("shows a failed probe as an error row and a stop as its note", async () => {
    lab.set({ ...lab.get(), results: {}, history: [], failures: {}, note: "" });
    fakeBackEnd({
      list_all_models: () => [{ id: "m:1", label: "m:1", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null }],
      model_details: () => ({ capabilities: ["completion", "tools"] }),
      lab_snapshot: () => ({ results: {}, history: [] }),
      lab_run: ({ onEvent }, emit) => {
        emit(onEvent, { type: "started", model: "m:1", index: 0, total: 1 });
        emit(onEvent, { type: "failed", model: "m:1", error: "Could not reach Ollama at http://127.0.0.1:1. Is it running?" });
        emit(onEvent, { type: "finished", cancelled: true });
        return null;
      },
    });
    const r = await renderAt(<LabPage />, "/lab");
    unmount = r.unmount;
    await settle(30);
    await click(button(r.host, "RUN"));
    await settle(30);
    const cell = [...r.host.querySelectorAll("td")].find((td) => td.textContent === "error");
    expect(cell?.getAttribute("title")).toContain("Could not reach Ollama");
    expect(r.host.textContent).toContain("Stopped. Results so far are saved.");
  });
});
