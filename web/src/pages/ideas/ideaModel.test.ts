import { describe, expect, it } from "vitest";
import type { LabModel } from "../lab/labModels";
import { defaultIdeaModel, ideaBody, ideaFlow, ideaTitle } from "./ideaModel";

const m = (id: string, cloud = false): LabModel => ({
  id,
  label: id,
  cloud,
  provider: cloud ? "Acme" : "Ollama",
  toolsHint: null,
  caps: null,
  entry: { id, label: id, source: cloud ? "cloud" : "local", provider_id: cloud ? "acme" : "ollama", provider_name: cloud ? "Acme" : "Ollama", context_length: null },
});

describe("idea text", () => {
  it("takes the title from the first complete TITLE line, in any case", () => {
    expect(ideaTitle("PITCH: x\ntitle:  Cat Radar \nmore", false)).toBe("Cat Radar");
    expect(ideaTitle("TITLE: Half", false)).toBe("");
    expect(ideaTitle("TITLE: Half", true)).toBe("Half");
    expect(ideaTitle("no title here", true)).toBe("");
    expect(ideaBody("TITLE: X\n  PITCH: y  \n- a")).toBe("PITCH: y\n- a");
    expect(ideaBody("just text\nmore")).toBe("just text\nmore");
  });

  it("picks the stored model, then a preferred one, then a local one", () => {
    const list = [m("acme::big", true), m("llama3.2:3b"), m("other")];
    expect(defaultIdeaModel(list, "other")).toBe("other");
    expect(defaultIdeaModel(list, "gone")).toBe("llama3.2:3b");
    expect(defaultIdeaModel([m("acme::big", true), m("other")], null)).toBe("other");
    expect(defaultIdeaModel([m("acme::big", true)], null)).toBe("acme::big");
    expect(defaultIdeaModel([], null)).toBe("");
  });

  it("becomes a start → agent → output flow", () => {
    const f = ideaFlow("TITLE: Cat Radar\nPITCH: p", "/home/u/p");
    expect(f.name).toBe("Idea: Cat Radar");
    expect(f.nodes.map((n) => [n.kind, n.x, n.y])).toEqual([["start", 60, 180], ["agent", 380, 160], ["output", 720, 180]]);
    expect(f.nodes[1]?.config).toEqual({ access: "ask", project: "/home/u/p", template: expect.stringMatching(/explain what you made\.\n\{\{input\}\}$/) });
    expect(f.edges.map((e) => [e.from, e.from_port, e.to])).toEqual([[f.nodes[0]?.id, "out", f.nodes[1]?.id], [f.nodes[1]?.id, "out", f.nodes[2]?.id]]);
    expect(ideaFlow("no title", "").name).toBe("Idea");
  });
});
