// The price panel's texts and the price it sends when a field changes.

export interface UserPrice {
  input: number;
  output: number;
  set_at: number;
}

export interface ListPrice {
  input: number;
  output: number;
  cache_read: number | null;
  source: "list" | "openrouter";
  as_of: string;
}

export interface PriceEntry {
  model: string;
  price: UserPrice | null;
  list: ListPrice | null;
  unpriced_calls: number;
}

/** Empty text is none; text that is not a finite number is ignored (undefined). */
export function parsePrice(text: string): number | null | undefined {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

/**
 * The `usage_set_price` input and output from the texts of a row's two fields: none and none
 * clears the user's price, otherwise a missing side is sent as 0. A field left empty on a row
 * without a user price stands for the list price (its placeholder); a text that is not a finite
 * number is ignored and keeps the side's old value. Undefined when nothing changes.
 */
export function priceFromTexts(
  entry: PriceEntry,
  texts: { input: string; output: string },
): { input: number | null; output: number | null } | undefined {
  const from = entry.price ?? entry.list;
  const side = (k: "input" | "output"): number | null => {
    const v = parsePrice(texts[k]);
    if (v === undefined) return from ? from[k] : null;
    if (v === null) return entry.price ? null : (entry.list?.[k] ?? null);
    return v;
  };
  const input = side("input");
  const output = side("output");
  const next = input === null && output === null ? { input: null, output: null } : { input: input ?? 0, output: output ?? 0 };
  const now = entry.price ? { input: entry.price.input, output: entry.price.output } : { input: null, output: null };
  if (next.input === now.input && next.output === now.output) return undefined;
  return next;
}

/**
 * The model column: a cloud id "<provider>::<model>" reads "☁ <model>"; when another row has the
 * same model from another provider, the provider is named too ("☁ <provider name>: <model>",
 * the provider's id while its name is not known).
 */
export function modelLabel(id: string, all: string[] = [], providerNames: Record<string, string> = {}): string {
  const at = id.indexOf("::");
  if (at <= 0) return id;
  const model = id.slice(at + 2);
  const shared = all.some((other) => other !== id && other.indexOf("::") > 0 && other.slice(other.indexOf("::") + 2) === model);
  if (!shared) return `☁ ${model}`;
  const provider = id.slice(0, at);
  return `☁ ${providerNames[provider] || provider}: ${model}`;
}

export function shortDate(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

const listName = (l: ListPrice) => (l.source === "openrouter" ? "OpenRouter" : "list");

export function sourceText(e: PriceEntry): { text: string; amber: boolean } {
  if (e.price) return { text: `as of ${shortDate(e.price.set_at)}`, amber: false };
  if (e.list) return { text: `≈ ${listName(e.list)} · ${e.list.as_of}`, amber: false };
  const n = e.unpriced_calls;
  if (n > 0) return { text: `price not set · ${n} call${n === 1 ? "" : "s"}`, amber: true };
  return { text: "price not set", amber: false };
}

export function sourceTooltip(e: PriceEntry): string {
  if (!e.list) return "";
  const l = e.list;
  const cached = typeof l.cache_read === "number" ? ` · cached input $${l.cache_read}/M` : "";
  const list = `${l.source === "openrouter" ? "OpenRouter price" : "list price"} as of ${l.as_of}${cached}`;
  return e.price ? `Your price overrides the ${list}` : `${list}. Type a price to override it.`;
}

/** The text a price field shows: the user's price, else empty (the list price is the placeholder). */
export function fieldText(e: PriceEntry, side: "input" | "output"): string {
  return e.price ? String(e.price[side]) : "";
}

export function fieldPlaceholder(e: PriceEntry, side: "input" | "output"): string {
  if (e.list) return String(e.list[side]);
  return side === "input" ? "in $/M" : "out $/M";
}
