import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt } from "../../testing/render";
import { PricesPanel } from "./PricesPanel";
import { ProvidersPanel } from "./ProvidersPanel";
import type { PriceEntry } from "./pricesModel";
import type { ProviderListing } from "./providersModel";

function typeInto(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  act(() => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const byLabel = <T extends HTMLElement>(host: HTMLElement, text: string) => {
  const l = [...host.querySelectorAll("label")].find((x) => x.textContent?.startsWith(text));
  return host.ownerDocument.getElementById(l!.htmlFor) as T;
};

let unmount = () => {};
afterEach(() => unmount());

describe("providers panel", () => {
  it("sends a typed key only with save_provider and never shows a stored one", async () => {
    let stored: ProviderListing[] = [];
    let failNext = "";
    const sent = fakeBackEnd({
      list_providers: () => stored,
      list_all_models: () => [],
      save_provider: (a) => {
        if (failNext) {
          const f = failNext;
          failNext = "";
          throw new Error(f);
        }
        const c = a.config as ProviderListing;
        const has = "apiKey" in a ? a.apiKey !== "" : (stored.find((p) => p.id === c.id)?.has_key ?? false);
        stored = [...stored.filter((p) => p.id !== c.id), { ...c, has_key: has }];
        return null;
      },
    });
    const r = await renderAt(<ProvidersPanel />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("No providers yet.");

    await click(button(r.host, "+ ADD PROVIDER"));
    act(() => {
      const sel = byLabel<HTMLSelectElement>(r.host, "PROVIDER");
      sel.value = "custom";
      sel.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(byLabel<HTMLInputElement>(r.host, "BASE URL").value).toBe("http://127.0.0.1:1234/v1");
    expect(r.host.textContent).toContain("API KEY (OPTIONAL)");
    typeInto(byLabel(r.host, "NAME"), "My Box");
    typeInto(byLabel(r.host, "API KEY"), " sk-secret ");
    typeInto(byLabel(r.host, "EXTRA HEADERS"), "Authorization\nX-Org: acme");

    failNext = "The credential store is locked.";
    await click(button(r.host, "ADD PROVIDER"));
    expect(r.host.querySelector("[role='alert']")?.textContent).toBe("The credential store is locked.");
    expect(byLabel<HTMLInputElement>(r.host, "API KEY").value).toBe(" sk-secret ");

    await click(button(r.host, "ADD PROVIDER"));
    const saves = sent.filter((s) => s.cmd === "save_provider");
    expect(saves[1]!.args).toEqual({
      config: {
        id: "my-box",
        name: "My Box",
        preset: "custom",
        base_url: "http://127.0.0.1:1234/v1",
        enabled: true,
        extra_headers: { "X-Org": "acme" },
        manual_models: null,
      },
      apiKey: "sk-secret",
    });
    expect(sent.filter((s) => JSON.stringify(s.args).includes("sk-secret")).every((s) => s.cmd === "save_provider")).toBe(true);
    expect(r.host.textContent).toContain("key saved ✓");
    expect(r.host.innerHTML).not.toContain("sk-secret");

    // Editing shows the key as saved; disabling keeps the key untouched; REMOVE KEY sends "".
    await click(button(r.host, "DISABLE"));
    expect(sent.at(-3)!.cmd).toBe("save_provider");
    expect("apiKey" in sent.filter((s) => s.cmd === "save_provider").at(-1)!.args).toBe(false);
    expect(r.host.textContent).toContain("disabled");
    await click(button(r.host, "EDIT"));
    expect(r.host.textContent).toContain("•••• saved in your system keyring");
    await click(button(r.host, "REMOVE KEY"));
    expect(sent.filter((s) => s.cmd === "save_provider").at(-1)!.args.apiKey).toBe("");
    expect(byLabel<HTMLInputElement>(r.host, "API KEY").placeholder).toBe("paste key");
  });

  it("shows a failed test call as a failed test with its text", async () => {
    fakeBackEnd({
      list_providers: () => [{ id: "o", name: "Open", preset: "openai", base_url: "https://x/v1", enabled: true, has_key: false, extra_headers: null, manual_models: null }],
      test_provider: () => {
        throw new Error("HTTP 401: bad key");
      },
    });
    const r = await renderAt(<ProvidersPanel />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("☁ CLOUD · sent to the provider");
    expect(r.host.textContent).not.toContain("LOCAL · runs on this computer");
    await click(button(r.host, "TEST"));
    expect(r.host.textContent).toContain("test failed");
    expect(r.host.querySelector(".prov-error")?.textContent).toBe("HTTP 401: bad key");
  });
});

describe("prices panel", () => {
  it("moves the look-up switch back when the change fails", async () => {
    fakeBackEnd({
      usage_prices: () => [],
      get_setting: () => null,
      usage_set_lookup: () => {
        throw new Error("The database is busy.");
      },
    });
    const r = await renderAt(<PricesPanel />);
    unmount = r.unmount;
    const sw = r.host.querySelector("[role='switch']")!;
    expect(sw.getAttribute("aria-checked")).toBe("true");
    await click(sw);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(r.host.querySelector("[role='alert']")?.textContent).toBe("The database is busy.");
  });

  it("clears a user price when both fields are emptied and adds a model at zero", async () => {
    let rows: PriceEntry[] = [{ model: "groq::llama", price: { input: 0, output: 2, set_at: 1_750_000_000 }, list: null, unpriced_calls: 0 }];
    const sent = fakeBackEnd({
      usage_prices: () => rows,
      get_setting: () => false,
      usage_set_price: (a) => {
        rows = a.input === null && a.output === null ? [{ ...rows[0]!, price: null }] : rows;
        return rows;
      },
    });
    const r = await renderAt(<PricesPanel />);
    unmount = r.unmount;
    expect(r.host.querySelector("[role='switch']")!.getAttribute("aria-checked")).toBe("false");
    expect(r.host.textContent).toContain("☁ llama");
    const inp = r.host.querySelector<HTMLInputElement>("[aria-label='Input price per million tokens for groq::llama']")!;
    const out = r.host.querySelector<HTMLInputElement>("[aria-label='Output price per million tokens for groq::llama']")!;
    typeInto(inp, "");
    // Moving from one field of the row to the other sends nothing yet.
    await act(async () => inp.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: out })));
    expect(sent.some((s) => s.cmd === "usage_set_price")).toBe(false);
    typeInto(out, "");
    await act(async () => out.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(sent.filter((s) => s.cmd === "usage_set_price").at(-1)!.args).toEqual({ model: "groq::llama", input: null, output: null });
    expect(r.host.textContent).toContain("price not set");

    typeInto(r.host.querySelector<HTMLInputElement>("[aria-label='Model id to price']")!, " codex::default ");
    await click(button(r.host, "ADD"));
    expect(sent.filter((s) => s.cmd === "usage_set_price").at(-1)!.args).toEqual({ model: "codex::default", input: 0, output: 0 });
  });
});
