import { describe, expect, it } from "vitest";
import { advice } from "./runModel";

describe("result advice", () => {
  it.each([
    ["interrupted", "", "wren", "Morrowvane closed while this was running. Press Resume to carry on."],
    ["done", "Could not connect", "wren", ""],
    ["failed", "The model did not answer in time", "wren", "Try again, or pick a bigger model."],
    ["failed", "Could not connect to Ollama at 127.0.0.1:11434", "wren", "Check that Ollama is running, then press Resume."],
    ["failed", "Ollama answered 500", "wren", "Check that Ollama is running, then press Resume."],
    // A harness's own words about Ollama are not a failed connection.
    ["failed", "Codex stopped with exit code 1: Codex requires Ollama 0.13.4 or newer", "codex", "Update Ollama to 0.13.4 or newer, then press Resume."],
    ["failed", "Codex requires Ollama 0.13.4 or newer", "wren", "Update Ollama to 0.13.4 or newer, then press Resume."],
    ["failed", "model \"qwen3:8b\" not found in Ollama, try pulling it first", "codex", ""],
    ["failed", "Claude Code stopped: Connection refused (https://api.anthropic.com)", "claude", ""],
    ["failed", "Codex stopped: error sending request to http://127.0.0.1:11434/v1/responses: connection refused", "codex", "Check that Ollama is running, then press Resume."],
  ])("%s with %j on %s", (state, result, harness, text) => expect(advice(state, result, harness)).toBe(text));
});
