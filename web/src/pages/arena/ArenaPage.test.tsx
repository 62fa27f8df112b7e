import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { ArenaPage } from "./ArenaPage";
import { arena, type ArenaRecord, tally } from "./modelArena";

let unmount = () => {};
afterEach(() => unmount());

const local = (id: string) => ({ id, label: id, source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null });

describe("model arena", () => {
  it("fights two models in turn, saves the fight and crowns one", async () => {
    let log: ArenaRecord[] = [];
    const sent = fakeBackEnd({
      list_all_models: () => [local("a:1"), local("b:1")],
      model_details: () => ({ capabilities: ["completion"] }),
      arena_log: () => log,
      arena_run: ({ onEvent }, emit) => {
        emit(onEvent, { type: "start", index: 0, model: "a:1" });
        emit(onEvent, { type: "token", index: 0, text: "Hello **there**" });
        emit(onEvent, { type: "done", index: 0, seconds: 1.25, tokens_per_second: 8, tokens: 10, first_token: 0.1 });
        emit(onEvent, { type: "start", index: 1, model: "b:1" });
        emit(onEvent, { type: "error", index: 1, message: "Could not reach Ollama." });
        emit(onEvent, { type: "finished", cancelled: false });
        return null;
      },
      arena_log_save: ({ record }) => {
        const r = record as ArenaRecord;
        log = [r, ...log.filter((x) => x.id !== r.id)];
        return log;
      },
    });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await settle(40);
    expect(arena.get().picks).toEqual(["a:1", "b:1"]);
    // The picks sit in the shared model picker, one "Model <i>" each.
    const pickers = [...r.host.querySelectorAll(".arena-pick .model-select")];
    expect(pickers.map((p) => `${p.querySelector(".label")?.textContent}=${p.querySelector(".ms-text")?.textContent}`)).toEqual(["Model 1=a:1", "Model 2=b:1"]);
    const prompt = r.host.querySelector("textarea") as HTMLTextAreaElement;
    arena.patch({ prompt: "  Say hi  " });
    await settle(10);
    expect(prompt.value).toBe("  Say hi  ");
    await click(button(r.host, "⚔ FIGHT"));
    await settle(40);
    const run = sent.find((m) => m.cmd === "arena_run");
    expect(run?.args.prompt).toBe("Say hi");
    expect(r.host.textContent).toContain("1.3s · 8.0 tok/s · 10 tokens");
    expect(r.host.textContent).toContain("Could not reach Ollama.");
    expect(r.host.querySelector(".arena-answer strong")?.textContent).toBe("there");
    expect(log[0]?.entries.map((e) => e.state)).toEqual(["done", "error"]);
    expect(log[0]?.entries[1]?.text).toBe("Could not reach Ollama.");

    await click(button(r.host, "CROWN"));
    await settle(20);
    expect(log[0]?.winner).toBe("a:1");
    expect(r.host.textContent).toContain("♛ WINNER");
    await click(button(r.host, "♛ CROWNED"));
    await settle(20);
    expect(log[0]?.winner).toBeNull();
    expect(log).toHaveLength(1);
  });

  it("does not save a fight in which every model failed", async () => {
    arena.patch({ contenders: [], picks: ["a:1", "b:1"], prompt: "x", winner: null });
    const sent = fakeBackEnd({
      list_all_models: () => [local("a:1"), local("b:1")],
      model_details: () => ({ capabilities: ["completion"] }),
      arena_log: () => [],
      arena_run: ({ onEvent }, emit) => {
        emit(onEvent, { type: "start", index: 0, model: "a:1" });
        emit(onEvent, { type: "error", index: 0, message: "no" });
        emit(onEvent, { type: "finished", cancelled: true });
        return null;
      },
    });
    const r = await renderAt(<ArenaPage />, "/arena");
    unmount = r.unmount;
    await settle(40);
    await click(button(r.host, "⚔ FIGHT"));
    await settle(40);
    expect(arena.get().contenders.map((c) => c.state)).toEqual(["error", "skipped"]);
    expect(r.host.textContent).toContain("stopped before it ran");
    expect(sent.some((m) => m.cmd === "arena_log_save")).toBe(false);
  });

  it("tallies wins over done entries", () => {
    const rec = (winner: string | null, ...models: [string, string][]): ArenaRecord => ({
      id: Math.random().toString(),
      at: "",
      prompt: "",
      winner,
      entries: models.map(([model, state]) => ({ model, state, text: "", seconds: 0, tokens_per_second: 0 })),
    });
    expect(tally([rec("a", ["a", "done"], ["b", "done"]), rec(null, ["b", "done"], ["c", "error"]), rec("c", ["c", "done"])])).toEqual([
      { model: "a", wins: 1, fights: 1 },
      { model: "c", wins: 1, fights: 1 },
      { model: "b", wins: 0, fights: 2 },
    ]);
  });
});
