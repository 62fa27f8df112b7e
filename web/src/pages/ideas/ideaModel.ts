// The ideas page's rules that need no page: the default model, reading an idea's title and
// body, and the flow an idea becomes.

import type { LabModel } from "../lab/labModels";

export const PREFERRED_IDEA_MODELS = ["ministral-3:8b", "llama3.2:3b", "qwen3.5:4b", "gemma4:e4b"];

export const BUILD_OBJECTIVE =
  "Build this project in this folder. Start small, get a working first version, and explain what you made.";

/** The stored choice when listed, else the first preferred one listed, else the first local, else the first. */
export function defaultIdeaModel(models: LabModel[], stored: unknown): string {
  if (typeof stored === "string" && models.some((m) => m.id === stored)) return stored;
  for (const p of PREFERRED_IDEA_MODELS) if (models.some((m) => m.id === p)) return p;
  return models.find((m) => !m.cloud)?.id ?? models[0]?.id ?? "";
}

/** The lines that count: while streaming only complete ones. */
function lines(text: string, done: boolean): string[] {
  const all = text.split("\n");
  if (!done) all.pop();
  return all;
}

/** The first line starting with "TITLE:" (any case), without that word, trimmed; "" when none. */
export function ideaTitle(text: string, done: boolean): string {
  for (const line of lines(text, done)) {
    const t = line.trimStart();
    if (t.slice(0, 6).toUpperCase() === "TITLE:") return t.slice(6).trim();
  }
  return "";
}

/** Every other line, trimmed; the title line left out. */
export function ideaBody(text: string): string {
  let skipped = false;
  const out: string[] = [];
  for (const line of text.split("\n")) {
    const t = line.trim();
    if (!skipped && t.slice(0, 6).toUpperCase() === "TITLE:") {
      skipped = true;
      continue;
    }
    out.push(t);
  }
  return out.join("\n").trim();
}

export const buildObjective = (text: string): string => `${BUILD_OBJECTIVE}\n${text.trim()}`;

function uuid(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

/** start → agent → output: the agent builds the idea in the first project. */
export function ideaFlow(text: string, projectPath: string) {
  const title = ideaTitle(text, true);
  const start = { id: uuid(), kind: "start", x: 60, y: 180, config: { text } };
  const agent = {
    id: uuid(),
    kind: "agent",
    x: 380,
    y: 160,
    config: { access: "ask", project: projectPath, template: `${BUILD_OBJECTIVE}\n{{input}}` },
  };
  const output = { id: uuid(), kind: "output", x: 720, y: 180, config: {} };
  return {
    name: title ? `Idea: ${title}` : "Idea",
    nodes: [start, agent, output],
    edges: [
      { id: uuid(), from: start.id, from_port: "out", to: agent.id },
      { id: uuid(), from: agent.id, from_port: "out", to: output.id },
    ],
  };
}
