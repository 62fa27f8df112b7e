// The pieces both text tabs of the studio share: the stage's toolbar and the colour and frame
// rate choices.

import { Seg } from "../../ui/components";
import { copyText } from "./exportLoop";

export function StageToolbar({
  playing,
  setPlaying,
  onStep,
  note,
  setNote,
  frameText,
  onExport,
}: {
  playing: boolean;
  setPlaying: (f: (p: boolean) => boolean) => void;
  onStep: () => void;
  note: string;
  setNote: (t: string) => void;
  frameText: () => string;
  onExport: (ext: "txt" | "html") => void;
}) {
  return (
    <div className="studio-toolbar">
      <button type="button" className="btn" onClick={() => setPlaying((p) => !p)}>
        {playing ? "[ ❚❚ PAUSE ]" : "[ ▶ PLAY ]"}
      </button>
      <button
        type="button"
        className="btn ghost"
        onClick={() => {
          setPlaying(() => false);
          onStep();
        }}
      >
        STEP ▶|
      </button>
      <span className="studio-note" role="status">
        {note}
      </span>
      <button type="button" className="btn ghost" onClick={() => void copyText(frameText()).then((ok) => setNote(ok ? "frame copied" : "copy failed"))}>
        COPY FRAME
      </button>
      <button type="button" className="btn ghost" onClick={() => onExport("txt")}>
        EXPORT .TXT
      </button>
      <button type="button" className="btn ghost" onClick={() => onExport("html")}>
        EXPORT HTML
      </button>
    </div>
  );
}

export function ColourAndFps({ colorMode, setColorMode, fps, setFps }: { colorMode: number; setColorMode: (m: number) => void; fps: number; setFps: (f: number) => void }) {
  return (
    <>
      <div className="field-row">
        <span className="label">COLOUR</span>
        <Seg label="COLOUR" options={["ACCENT", "GRADIENT", "PLAIN"].map((c, i) => ({ value: String(i), label: c }))} value={String(colorMode)} onchange={(v) => setColorMode(Number(v))} />
      </div>
      <div className="field-row">
        <span className="label">FPS CAP</span>
        <Seg label="FPS CAP" options={["12", "24", "30"].map((f) => ({ value: f, label: f }))} value={String(fps)} onchange={(v) => setFps(Number(v))} />
      </div>
    </>
  );
}
