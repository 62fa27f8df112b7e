import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { renderAt, settle } from "../../testing/render";
import { AutopilotPanel } from "./AutopilotPanel";

type Table = Parameters<typeof fakeBackEnd>[0];

function backEnd(settings: Record<string, unknown>, extra: Table = {}) {
  return fakeBackEnd({
    get_setting: (a) => settings[a.key as string] ?? null,
    set_setting: (a) => {
      settings[a.key as string] = a.value;
      return null;
    },
    list_all_models: () => [],
    list_providers: () => [],
    autopilot_pick: (a) => (a.mode ? null : { model: "oa::gpt-5", reason: "your saved default model", source: "setting" }),
    ...extra,
  });
}

function button(host: HTMLElement, text: string): HTMLButtonElement {
  const b = [...host.querySelectorAll("button")].find((x) => x.textContent?.includes(text));
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  fakeBackEnd({});
});

describe("autopilot panel", () => {
  it("warns on FREE without an OpenRouter provider, but not when the list cannot be read", async () => {
    backEnd({ autopilot_mode: "free" });
    let r = await renderAt(<AutopilotPanel />);
    expect(r.host.textContent).toContain("FREE needs an OpenRouter provider.");
    expect(r.host.textContent).toContain("until then FREE falls back to your local models.");
    expect(r.host.textContent).toContain("→ oa::gpt-5 · your saved default model");
    expect(r.host.textContent).toContain("no model qualifies yet");
    r.unmount();

    backEnd(
      { autopilot_mode: "free" },
      {
        list_providers: () => {
          throw new Error("no");
        },
      },
    );
    r = await renderAt(<AutopilotPanel />);
    unmount = r.unmount;
    expect(r.host.textContent).not.toContain("FREE needs an OpenRouter provider.");
  });

  it("restores the active mode when it cannot be written", async () => {
    backEnd(
      { autopilot_mode: "best" },
      {
        set_setting: () => {
          throw new Error("Database error: disk full");
        },
      },
    );
    const r = await renderAt(<AutopilotPanel />);
    unmount = r.unmount;
    await act(async () => button(r.host, "ECONOMY").click());
    await settle();
    expect(r.host.textContent).toContain("You are editing ECONOMY; the active mode stays BEST.");
    await act(async () => button(r.host, "USE ECONOMY AS THE ACTIVE MODE").click());
    await settle();
    expect(r.host.textContent).toContain("Database error: disk full");
    expect(button(r.host, "BEST").textContent).toContain("ACTIVE");
  });

  it("choosing Pin a model stores nothing until a model is picked", async () => {
    const settings: Record<string, unknown> = { autopilot_task_modes: { chat: "free", agent: "", draft: "" } };
    const sent = backEnd(settings);
    const r = await renderAt(<AutopilotPanel />);
    unmount = r.unmount;
    const select = r.host.querySelector('select[aria-label="chat mode"]') as HTMLSelectElement;
    await act(async () => {
      select.value = "pin";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(sent.some((s) => s.cmd === "set_setting")).toBe(false);
    expect(settings.autopilot_task_modes).toEqual({ chat: "free", agent: "", draft: "" });
    const agent = r.host.querySelector('select[aria-label="agent mode"]') as HTMLSelectElement;
    await act(async () => {
      agent.value = "best";
      agent.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(settings.autopilot_task_modes).toEqual({ chat: "free", agent: "best", draft: "" });
  });
});
