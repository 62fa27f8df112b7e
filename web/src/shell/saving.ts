// Whether the back end's writes land, as its "app://saving" events tell: a banner while they
// fail, and a short note once they work again.

export type SavingEvent = { failing: boolean; text: string };
export type SavingBanner = { kind: "failing" | "works"; text: string } | null;

/** How long "Saving works again." stays up, in milliseconds. */
export const WORKS_AGAIN_MS = 6000;

/** The banner after an event; anything that does not read as one leaves it as it was. */
export function nextSaving(banner: SavingBanner, payload: unknown): SavingBanner {
  if (typeof payload !== "object" || payload === null) return banner;
  const { failing, text } = payload as Partial<SavingEvent>;
  if (typeof failing !== "boolean" || typeof text !== "string") return banner;
  if (failing) return { kind: "failing", text };
  // Saving works again: worth saying only to a page that showed the failure.
  return banner?.kind === "failing" ? { kind: "works", text } : banner;
}

/** The banner a page shows as it opens, from the back end's state then ({failing, text}): only
 *  a failure is shown (nothing was shown before it to say "works again" to). */
export function savingOnLoad(payload: unknown): SavingBanner {
  return nextSaving(null, payload);
}
