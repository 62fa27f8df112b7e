import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ModelEntry } from "../client/types";
import { fakeBackEnd, type Sent } from "../testing/fakeBackEnd";
import { click, renderAt, settle } from "../testing/render";
import { forgetMetaForTests } from "./modelPicker";
import { ModelSelect } from "./ModelSelect";

const local = (id: string): ModelEntry => ({ id, label: id, source: "local", provider_id: "", provider_name: "", context_length: null });
const choices = [local("alpha"), local("beta"), local("gamma")];

let unmount = () => {};
let sent: Sent[];
beforeEach(() => {
  forgetMetaForTests();
  sent = fakeBackEnd({
    get_setting: ({ key }) => (key === "model_recent" ? ["gamma"] : null),
    set_setting: () => null,
    usage_prices: () => [],
    lab_snapshot: () => ({ results: {}, history: [] }),
    list_providers: () => [],
  });
});
afterEach(() => unmount());

async function key(el: Element, k: string) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  });
  await settle(5);
}

describe("model picker", () => {
  it("picks with the keyboard, records the pick as recent and gives the focus back", async () => {
    const r = await renderAt(<ModelSelect value="beta" choices={choices} />);
    unmount = r.unmount;
    const trigger = r.host.querySelector(".ms-trigger") as HTMLButtonElement;
    await click(trigger);
    const search = r.host.querySelector(".ms-pop input") as HTMLInputElement;
    expect(document.activeElement).toBe(search);
    expect(search.placeholder).toBe("Search 3 models…");
    const titles = [...r.host.querySelectorAll(".ms-group")].map((g) => g.textContent);
    expect(titles).toEqual(["RECENT", "LOCAL · OLLAMA"]);
    // The highlight starts on the current value; ↓ moves past the end back to the top.
    expect(r.host.querySelector(".ms-row.hi .ms-name")?.textContent).toBe("beta");
    // Rows: gamma (recent), alpha, beta.
    await key(search, "ArrowDown");
    expect(r.host.querySelector(".ms-row.hi .ms-name")?.textContent).toBe("gamma");
    await key(search, "ArrowDown");
    await key(search, "Enter");
    expect(r.host.querySelector(".ms-pop")).toBeNull();
    expect(trigger.textContent).toContain("alpha");
    expect(document.activeElement).toBe(trigger);
    expect(sent.find((m) => m.cmd === "set_setting")?.args).toEqual({ key: "model_recent", value: ["alpha", "gamma"] });
  });

  it("closes on Escape without picking, and pins with the star", async () => {
    const picks: string[] = [];
    const r = await renderAt(<ModelSelect value="" auto="Automatic" choices={choices} onpick={(id) => picks.push(id)} />);
    unmount = r.unmount;
    const trigger = r.host.querySelector(".ms-trigger") as HTMLButtonElement;
    expect(trigger.textContent).toContain("Automatic");
    await click(trigger);
    expect(r.host.querySelector(".ms-row.hi")?.textContent).toBe("Automatic");
    await click(r.host.querySelector("button[aria-label='Pin beta']"));
    expect(sent.find((m) => m.cmd === "set_setting")?.args).toEqual({ key: "model_pins", value: ["beta"] });
    expect([...r.host.querySelectorAll(".ms-group")].map((g) => g.textContent)[0]).toBe("★ PINNED");
    await key(r.host.querySelector(".ms-pop input") as Element, "Escape");
    expect(r.host.querySelector(".ms-pop")).toBeNull();
    expect(picks).toEqual([]);
  });
});
