import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handoff } from "../../client/stores";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { forgetIdeasForTests, IdeasPage } from "./IdeasPage";

let unmount = () => {};
beforeEach(() => {
  forgetIdeasForTests();
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: q.includes("reduce"), addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => {
  unmount();
  vi.unstubAllGlobals();
});

const table = (extra: Record<string, (a: Record<string, unknown>, emit: (c: unknown, d: unknown) => void) => unknown> = {}) => ({
  list_all_models: () => [{ id: "llama3.2:3b", label: "llama3.2:3b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null }],
  model_details: () => ({ capabilities: ["completion"] }),
  get_setting: () => null,
  set_setting: () => null,
  idea_reels: () => ({ names: ["DOMAIN", "TWIST", "CONSTRAINT"], reels: [["cats", "film"], ["multiplayer", "fully offline"], ["no login", "keyboard only"]] }),
  idea_roll: ({ locked }: Record<string, unknown>) => {
    const l = (locked as (string | null)[] | null) ?? [null, null, null];
    return { seed: "AB", picks: [l[0] ?? "cats", l[1] ?? "multiplayer", l[2] ?? "no login"] };
  },
  ...extra,
});

describe("ideas page", () => {
  it("rolls, keeps a locked reel, writes an idea up and hands it to the agents page", async () => {
    const sent = fakeBackEnd(
      table({
        idea_generate: ({ onEvent, req }, emit) => {
          expect(req).toEqual({ model: "llama3.2:3b", picks: ["cats", "multiplayer", "no login"] });
          emit(onEvent, { type: "token", text: "TITLE: Cat Party\nPITCH: " });
          emit(onEvent, { type: "token", text: "Cats, together." });
          emit(onEvent, { type: "done", metrics: {} });
          return null;
        },
      }),
    );
    const r = await renderAt(<IdeasPage />, "/ideas");
    unmount = r.unmount;
    await settle(40);
    const text = () => r.host.textContent ?? "";
    expect(text()).toContain("╔═ DOMAIN ═╗");
    expect(text()).toContain("$ idea-wren --seed 0xAB");
    await click(r.host.querySelector("[title='Lock this reel']"));
    await click(button(r.host, "🎲 REROLL REELS"));
    await settle(40);
    const roll = sent.filter((m) => m.cmd === "idea_roll").at(-1);
    expect(roll?.args.locked).toEqual(["cats", null, null]);
    expect(text()).toContain("✎ custom reels");
    await click(button(r.host, "⚡ WREN IT"));
    await settle(40);
    expect(r.host.querySelector(".ideas-title")?.textContent).toBe("CAT PARTY");
    expect(r.host.querySelector(".ideas-body")?.textContent).toBe("PITCH: Cats, together.");
    expect(text()).toContain("seed 0xAB · cats × multiplayer × no login · llama3.2:3b");
    await click(button(r.host, "BUILD IT ▸"));
    expect(handoff.get().agentObjective).toBe(
      "Build this project in this folder. Start small, get a working first version, and explain what you made.\nTITLE: Cat Party\nPITCH: Cats, together.",
    );
    handoff.set({ agentObjective: "" });
  });

  it("sends an idea to flows, keeping a bigger current flow first", async () => {
    const sent = fakeBackEnd(
      table({
        idea_generate: ({ onEvent }, emit) => {
          emit(onEvent, { type: "token", text: "TITLE: X\n" });
          return null;
        },
        list_projects: () => [{ path: "/home/u/proj" }],
        flow_autosave_get: () => ({ name: "Mine", nodes: [{}, {}], edges: [] }),
        flow_save: () => null,
        flow_autosave_set: () => null,
      }),
    );
    const r = await renderAt(<IdeasPage />, "/ideas");
    unmount = r.unmount;
    await settle(40);
    await click(button(r.host, "⚡ WREN IT"));
    await settle(40);
    await click(button(r.host, "SEND TO FLOWS"));
    await settle(40);
    const save = sent.find((m) => m.cmd === "flow_save");
    expect((save?.args.flow as { name: string }).name).toBe("Mine (before idea)");
    expect(save?.args.overwrite).toBe(true);
    const set = sent.find((m) => m.cmd === "flow_autosave_set");
    const flow = set?.args.flow as { name: string; nodes: { config: Record<string, string> }[] };
    expect(flow.name).toBe("Idea: X");
    expect(flow.nodes[1]?.config.project).toBe("/home/u/proj");
  });
});
