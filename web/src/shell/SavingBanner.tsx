import { useEffect, useState } from "react";
import { listen } from "../client/index";
import { nextSaving, WORKS_AGAIN_MS, type SavingBanner as Banner } from "./saving";

/** The banner of the frame while saving fails, until a write lands again. */
export function SavingBanner() {
  const [banner, setBanner] = useState<Banner>(null);

  useEffect(() => listen("app://saving", (p) => setBanner((b) => nextSaving(b, p))), []);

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
