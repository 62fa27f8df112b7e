// "BROWSE ALL": the eleven effects in the gallery, each previewed live with its own settings
// (56 × 14 cells at 5.5 px, warmed up by 30 frames, then 12 frames per second while on screen).

import { useEffect, useMemo, useRef, useState } from "react";
import { frameLoop } from "../../anim/frameLoop";
import { EFFECTS, EffectsEngine, type EffectInfo, type EffectSettings } from "../../ascii/studio";
import { Gallery } from "../../ui/Gallery";
import { watchVisible } from "../appearance/previews";

type Item = EffectInfo & { id: string; kind: string };

function EffectPreview({ settings, big }: { settings: EffectSettings; big: boolean }) {
  const pre = useRef<HTMLPreElement | null>(null);
  const engine = useMemo(() => new EffectsEngine(), []);
  const [visible, setVisible] = useState(false);
  const size = big ? { cols: 80, rows: 24 } : { cols: 56, rows: 14 };
  useEffect(() => {
    let text = "";
    for (let i = 0; i < 30; i++) text = engine.produce({ ...settings, ...size }, true).text;
    if (pre.current) pre.current.textContent = text;
    return pre.current ? watchVisible(pre.current, setVisible) : undefined;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (!visible) return;
    const loop = frameLoop(12, () => {
      if (pre.current) pre.current.textContent = engine.produce({ ...settings, ...size }, true).text;
    });
    loop.start();
    return () => loop.destroy();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible]);
  return <pre ref={pre} className={`gallery-preview${big ? " big" : ""}`} data-live={visible ? "1" : "0"} />;
}

export function EffectsGallery({
  copied,
  onUse,
  onExport,
  onClose,
}: {
  copied: Record<string, EffectSettings>;
  onUse: (s: EffectSettings) => void;
  onExport: (s: EffectSettings, ext: "txt" | "html") => Promise<string>;
  onClose: () => void;
}) {
  const [result, setResult] = useState("");
  const items: Item[] = EFFECTS.map((e) => ({ ...e, kind: "EFFECT" }));
  return (
    <Gallery
      storageKey="studio"
      title="EFFECTS"
      items={items}
      categories={["NATURE", "CODE", "FORMS"]}
      preview={(it, big) => <EffectPreview key={`${it.id}-${big}`} settings={{ ...(copied[it.id] as EffectSettings), fontSize: 5.5 }} big={big} />}
      side={(it) => (
        <>
          <button
            type="button"
            className="btn"
            onClick={() => {
              onUse(copied[it.id] as EffectSettings);
              onClose();
            }}
          >
            [ USE IN STUDIO ]
          </button>
          <button type="button" className="btn ghost" onClick={() => void onExport(copied[it.id] as EffectSettings, "txt").then(setResult)}>
            EXPORT .TXT
          </button>
          <button type="button" className="btn ghost" onClick={() => void onExport(copied[it.id] as EffectSettings, "html").then(setResult)}>
            EXPORT HTML
          </button>
          {result && <p className="hint">{result}</p>}
        </>
      )}
      onClose={onClose}
    />
  );
}
