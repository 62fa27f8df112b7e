// The MODEL PRICES panel of the settings page: the price of every model used so far, the
// user's own prices, and the switch for the external price list.

import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../../client/index";
import { getSetting } from "../../client/core";
import { Panel, Toggle } from "../../ui/components";
import { useAlive } from "../useAlive";
import { fieldPlaceholder, fieldText, modelLabel, priceFromTexts, sourceText, sourceTooltip, type PriceEntry } from "./pricesModel";
import { ErrorBanner } from "../../ui/ErrorBanner";

const LEAD =
  "Cloud prices fill in by themselves: the provider's reported cost, else a price you type here, else the built-in list price (from each provider's pricing page, dated), else OpenRouter's public list. Type $ per million tokens to override. Local Ollama models are always $0.";

function staleMeta() {
  window.dispatchEvent(new Event("mv:meta-stale"));
}

export function PricesPanel() {
  const alive = useAlive();
  const [rows, setRows] = useState<PriceEntry[]>([]);
  const [lookup, setLookup] = useState(true);
  const [adding, setAdding] = useState("");
  const [error, setError] = useState("");
  const [providerNames, setProviderNames] = useState<Record<string, string>>({});

  useEffect(() => {
    call<{ id: string; name: string }[]>("list_providers").then(
      (list) => alive.current && Array.isArray(list) && setProviderNames(Object.fromEntries(list.map((p) => [p.id, p.name]))),
      () => {},
    );
    call<PriceEntry[]>("usage_prices").then(
      (r) => alive.current && setRows(Array.isArray(r) ? r : []),
      (e: unknown) => alive.current && setError(errorText(e)),
    );
    getSetting("usage_openrouter_lookup").then(
      (v) => alive.current && setLookup(v !== false),
      () => {},
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const setPrice = async (model: string, input: number | null, output: number | null) => {
    setError("");
    try {
      const next = await call<PriceEntry[]>("usage_set_price", { model, input, output });
      if (alive.current && Array.isArray(next)) setRows(next);
      staleMeta();
      return true;
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return false;
    }
  };

  const add = async () => {
    const id = adding.trim();
    if (id === "") return;
    if (await setPrice(id, 0, 0)) setAdding("");
  };

  const switchLookup = async (next: boolean) => {
    setLookup(next);
    setError("");
    try {
      const list = await call<PriceEntry[]>("usage_set_lookup", { enabled: next });
      if (alive.current && Array.isArray(list)) setRows(list);
      staleMeta();
    } catch (e) {
      if (!alive.current) return;
      setLookup(!next);
      setError(errorText(e));
    }
  };

  const ids = rows.map((r) => r.model);
  return (
    <Panel title="MODEL PRICES" accent="var(--amber)">
      <p className="hint">{LEAD}</p>
      <Toggle
        checked={lookup}
        label="LOOK UP MISSING PRICES ON OPENROUTER"
        hint="Sends no data, just downloads their public price list (at most once a day)."
        onchange={(v) => void switchLookup(v)}
      />
      {rows.length === 0 ? (
        <p className="muted">No cloud or CLI model has been used yet. Models appear here after their first call.</p>
      ) : (
        <table className="table prices-table">
          <thead>
            <tr>
              <th>MODEL</th>
              <th>IN $/M</th>
              <th>OUT $/M</th>
              <th aria-label="Source" />
              <th aria-label="Actions" />
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <PriceRow
                key={r.model}
                entry={r}
                label={modelLabel(r.model, ids, providerNames)}
                onPrice={(i, o) => void setPrice(r.model, i, o)}
              />
            ))}
          </tbody>
        </table>
      )}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input
          className="field wide"
          aria-label="Model id to price"
          placeholder="Model id (e.g. openrouter::openai/gpt-5 or codex::default)"
          value={adding}
          spellCheck={false}
          onChange={(e) => setAdding(e.currentTarget.value)}
        />
        <button type="submit" className="btn" disabled={adding.trim() === ""}>
          ADD
        </button>
      </form>
      <ErrorBanner text={error} />
    </Panel>
  );
}

function PriceRow({ entry, label, onPrice }: { entry: PriceEntry; label: string; onPrice: (i: number | null, o: number | null) => void }) {
  const src = sourceText(entry);
  const shownIn = fieldText(entry, "input");
  const shownOut = fieldText(entry, "output");
  const [texts, setTexts] = useState({ input: shownIn, output: shownOut });
  useEffect(() => setTexts({ input: shownIn, output: shownOut }), [shownIn, shownOut]);
  const row = useRef<HTMLTableRowElement | null>(null);
  // The two fields are edited together: the price is sent when the focus leaves the pair (or
  // on Enter), so emptying both fields clears the price.
  const commit = () => {
    const next = priceFromTexts(entry, texts);
    if (next === undefined) {
      setTexts({ input: shownIn, output: shownOut });
      return;
    }
    onPrice(next.input, next.output);
  };
  const field = (side: "input" | "output") => (
    <input
      className="field price"
      type="number"
      min={0}
      step="any"
      aria-label={`${side === "input" ? "Input" : "Output"} price per million tokens for ${entry.model}`}
      placeholder={fieldPlaceholder(entry, side)}
      value={texts[side]}
      onChange={(e) => {
        const v = e.currentTarget.value;
        setTexts((t) => ({ ...t, [side]: v }));
      }}
      onBlur={(e) => {
        const to = e.relatedTarget as Node | null;
        if (to && to instanceof HTMLInputElement && row.current?.contains(to)) return;
        commit();
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        }
      }}
    />
  );
  return (
    <tr ref={row}>
      <td title={entry.model}>{label}</td>
      <td>{field("input")}</td>
      <td>{field("output")}</td>
      <td className={src.amber ? "amber" : "dim"} title={sourceTooltip(entry) || undefined}>
        {src.text}
      </td>
      <td className="actions">
        {entry.price && (
          <button type="button" className="btn ghost" onClick={() => onPrice(null, null)}>
            CLEAR
          </button>
        )}
      </td>
    </tr>
  );
}
