// Drawing a sprite from a prompt: the model's size, frames, style and model, the request with one
// retry, and stop.

import { useEffect, useRef, useState } from "react";
import { chatCancel, chatSend } from "../../client/core";
import { call, channel, errorText } from "../../client/index";
import { useStore } from "../../client/store";
import { loadModelChoices, modelStatus } from "../../client/stores";
import { Panel, Spinner } from "../../ui/components";
import { useAlive } from "../useAlive";
import { CLAUDE, defaultBrain, drawOptions, drawPrompt, drewStatus, MAX_H, MAX_W, MIN_H, MIN_W, readDrawing, RETRY_LINE, type DrawStyle } from "./spriteLab";
import { Stepper } from "./SpriteGrid";

const FINAL_EVENT_WAIT_MS = 5000;

export function DrawPanel({ onDrawn, setStatus }: { onDrawn: (frames: string[][], w: number, h: number, subject: string) => void; setStatus: (text: string) => void }) {
  const alive = useAlive();
  // Drawing with a model.
  const [prompt, setPrompt] = useState("");
  const [dw, setDw] = useState(16);
  const [dh, setDh] = useState(6);
  const [dn, setDn] = useState(2);
  const [style, setStyle] = useState<DrawStyle>("pixel");
  const [brain, setBrain] = useState<string | null>(null);
  const [drawing, setDrawing] = useState(false);
  const [drawError, setDrawError] = useState("");
  const [raw, setRaw] = useState("");
  const drawNo = useRef(0);
  const running = useRef<{ chatId: string | null } | null>(null);
  const choices = useStore(modelStatus).choices;

  useEffect(() => {
    void loadModelChoices().then(() => alive.current && setBrain((b) => b ?? defaultBrain(modelStatus.get().choices)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const ask = async (system: string, user: string, chatId: string | null): Promise<string> => {
    if (!chatId) return call<string>("sprites_ask_claude", { prompt: `${system}\n\n${user}` });
    let text = "";
    let thinking = "";
    let failed = "";
    let ended = () => {};
    const finished = new Promise<void>((r) => (ended = r));
    const ch = channel<{ type?: string; text?: string; message?: string }>((ev) => {
      if (ev.type === "token") text += ev.text ?? "";
      else if (ev.type === "thinking") thinking += ev.text ?? "";
      else if (ev.type === "error") failed = ev.message ?? "error";
      if (ev.type === "done" || ev.type === "error") ended();
    });
    try {
      await chatSend(chatId, brain ?? "", [{ role: "system", content: system }, { role: "user", content: user }], drawOptions(brain ?? ""), ch);
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([finished, new Promise<void>((r) => (timer = setTimeout(r, FINAL_EVENT_WAIT_MS)))]);
      clearTimeout(timer);
    } finally {
      ch.close();
    }
    if (failed) throw new Error(failed);
    return text || thinking;
  };

  const draw = async () => {
    const subject = prompt.trim();
    if (!subject || drawing || !brain) return;
    const mine = ++drawNo.current;
    const chatId = brain === CLAUDE ? null : `sprite-${crypto.randomUUID()}`;
    running.current = { chatId };
    setDrawing(true);
    setDrawError("");
    setRaw("");
    const { system, user } = drawPrompt(style, subject, dw, dh, dn);
    const outputs: string[] = [];
    let made: string[][] = [];
    try {
      for (let attempt = 0; attempt < 2 && made.length === 0; attempt++) {
        const answer = await ask(system, attempt ? `${user}\n${RETRY_LINE}` : user, chatId);
        if (mine !== drawNo.current) return;
        outputs.push(answer);
        made = readDrawing(answer, style, dw, dh, dn);
      }
    } catch (e) {
      if (mine !== drawNo.current || !alive.current) return;
      setDrawError(errorText(e));
    }
    if (mine !== drawNo.current || !alive.current) return;
    setDrawing(false);
    running.current = null;
    setRaw(outputs.join("\n\n--- RETRY ---\n"));
    if (made.length === 0) {
      if (outputs.length === 2) setDrawError("The model did not return a usable sprite (two attempts).");
      return;
    }
    onDrawn(made, dw, dh, subject);
    setStatus(drewStatus(made.length));
  };
  const stop = () => {
    const r = running.current;
    drawNo.current++;
    running.current = null;
    setDrawing(false);
    setStatus("stopped");
    if (!r) return;
    void (r.chatId ? chatCancel(r.chatId) : call("sprites_cancel_claude")).catch(() => {});
  };

  const brainChoice = choices.find((c) => c.id === brain);
  const localChoices = choices.filter((c) => c.source === "local");
  const cloudGroups = [...new Set(choices.filter((c) => c.source === "cloud").map((c) => c.provider_name))];

  return (
    <Panel title="DRAW FROM PROMPT">
      <input
        className="field"
        aria-label="What to draw"
        placeholder="a fox · a pixel spaceship · a sleepy ghost"
        value={prompt}
        onChange={(e) => setPrompt(e.currentTarget.value)}
        onKeyDown={(e) => e.key === "Enter" && !e.nativeEvent.isComposing && void draw()}
      />
      <div className="field-row">
        <Stepper label="W" value={dw} min={MIN_W} max={MAX_W} less="Decrease W" more="Increase W" onchange={setDw} />
        <Stepper label="H" value={dh} min={MIN_H} max={MAX_H} less="Decrease H" more="Increase H" onchange={setDh} />
        <Stepper label="FRAMES" value={dn} min={1} max={4} less="Decrease FRAMES" more="Increase FRAMES" onchange={setDn} />
      </div>
      <div className="field-row">
        {(
          [
            ["pixel", "PIXEL GRID"],
            ["ascii", "ASCII LINES"],
          ] as const
        ).map(([s, label]) => (
          <button key={s} type="button" className={`btn ghost${style === s ? " on" : ""}`} aria-pressed={style === s} onClick={() => setStyle(s)}>
            {label}
          </button>
        ))}
      </div>
      <p className="hint">
        {style === "pixel"
          ? `pixel grid: the model draws ${dw}×${2 * dh} pixels, packed into half-block characters. Best quality.`
          : "ASCII lines: the model writes the characters directly. Lower quality, suits line-art prompts."}
      </p>
      <label className="label">
        BRAIN
        <select className="field" aria-label="Model that draws" value={brain ?? ""} onChange={(e) => setBrain(e.currentTarget.value)}>
          {localChoices.length > 0 && (
            <optgroup label="LOCAL · OLLAMA">
              {localChoices.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.label}
                </option>
              ))}
            </optgroup>
          )}
          {cloudGroups.map((p) => (
            <optgroup key={p} label={`☁ ${p.toUpperCase()}`}>
              {choices
                .filter((c) => c.source === "cloud" && c.provider_name === p)
                .map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.label}
                  </option>
                ))}
            </optgroup>
          ))}
          <optgroup label="CLI">
            <option value={CLAUDE}>Claude (your account)</option>
          </optgroup>
        </select>
      </label>
      {brain === CLAUDE && (
        <p className="hint">☁ Runs the claude CLI signed in on this computer, so your prompt is sent to Anthropic and uses your Claude plan's usage (one short Sonnet request per try).</p>
      )}
      {brainChoice?.source === "cloud" && <p className="hint">☁ Cloud model — your prompt is sent to {brainChoice.provider_name}.</p>}
      {drawing ? (
        <div className="field-row">
          <Spinner /> drawing…
          <button type="button" className="btn red" onClick={stop}>
            STOP
          </button>
        </div>
      ) : (
        <button type="button" className="btn" disabled={!prompt.trim() || !brain} onClick={() => void draw()}>
          [ DRAW ]
        </button>
      )}
      <p className="hint">The result loads into the MOVE track as editable frames. It is never saved automatically.</p>
      {drawError && (
        <p className="error" role="alert">
          {drawError}
        </p>
      )}
      {raw && (
        <details>
          <summary>raw model output</summary>
          <pre className="sprite-raw">{raw}</pre>
        </details>
      )}
    </Panel>
  );
}
