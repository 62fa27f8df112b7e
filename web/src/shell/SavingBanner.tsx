import { useEffect, useState } from "react";
import { listen } from "../client/index";
import { savingStatus } from "../client/core";
import { nextSaving, savingOnLoad, WORKS_AGAIN_MS, type SavingBanner as Banner } from "./saving";

/** The banner of the frame while saving fails, until a write lands again. A page opened or
 *  reloaded while saving fails asks the state, since the event went out before it listened. */
export function SavingBanner() {
  const [banner, setBanner] = useState<Banner>(null);

  useEffect(() => {
    let heard = false;
    let alive = true;
    const stop = listen("app://saving", (p) => {
      heard = true;
      setBanner((b) => nextSaving(b, p));
    });
    // An event heard before the answer is newer than it.
    savingStatus()
      .then((p) => {
        if (alive && !heard) setBanner(savingOnLoad(p));
      })
      .catch(() => {});
    return () => {
      alive = false;
      stop();
    };
  }, []);

  useEffect(() => {
    if (banner?.kind !== "works") return;
    const t = window.setTimeout(() => setBanner((b) => (b?.kind === "works" ? null : b)), WORKS_AGAIN_MS);
    return () => window.clearTimeout(t);
  }, [banner]);

  if (!banner) return null;
  const failing = banner.kind === "failing";
  return (
    <div className={`saving-banner ${failing ? "red" : "mint"}`} role={failing ? "alert" : "status"}>
      {failing ? "⚠ " : "✓ "}
      {banner.text}
    </div>
  );
}
