// The shared components every page draws with.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { sharedPoll } from "../client/poll";
import { Store, useStore } from "../client/store";
import { blockText } from "./blockfont";
import { useCssVars } from "./cssVars";
import { renderMarkdown } from "./markdown";
import { SPINNER_FRAMES } from "./text";

// One frame counter for every spinner on the page, turning while any spinner is shown.
const spinnerFrame = new Store(0);
const startSpinners = sharedPoll(() => spinnerFrame.update((f) => (f + 1) % SPINNER_FRAMES.length), 100, { now: false });

export function Spinner({ color = "var(--mint)" }: { color?: string }) {
  useEffect(() => startSpinners(), []);
  const f = useStore(spinnerFrame);
  const ref = useCssVars<HTMLSpanElement>({ "--c": color });
  return (
    <span ref={ref} className="spinner" aria-hidden="true">
      {SPINNER_FRAMES[f]}
    </span>
  );
}

export function StatusDot({ online = true, color }: { online?: boolean; color?: string }) {
  const ref = useCssVars<HTMLSpanElement>({ "--c": color ?? (online ? "var(--mint)" : "var(--amber)") });
  return <span ref={ref} className={`status-dot${online ? " online" : ""}`} aria-hidden="true" />;
}

export function meterCells(value: number, width = 10): number {
  const v = Number.isFinite(value) ? value : 0;
  return Math.min(width, Math.max(0, Math.round(v * width)));
}

export function Meter({ value, width = 10, color }: { value: number; width?: number; color?: string }) {
  const filled = meterCells(value, width);
  const c = color ?? (value > 0.85 ? "var(--red)" : value > 0.6 ? "var(--amber)" : "var(--mint)");
  const ref = useCssVars<HTMLSpanElement>({ "--c": c });
  return (
    <span ref={ref} className="meter" aria-hidden="true">
      <span className="meter-on">{"▮".repeat(filled)}</span>
      <span className="meter-off">{"▯".repeat(width - filled)}</span>
    </span>
  );
}

export function BlockText({
  text,
  size = 9,
  from = "var(--mint)",
  to = "var(--brand-to)",
}: {
  text: string;
  size?: number;
  from?: string;
  to?: string;
}) {
  const ref = useCssVars<HTMLDivElement>({ "--bt-size": `${size}px`, "--bt-from": from, "--bt-to": to });
  return (
    <div ref={ref} className="block-text" role="img" aria-label={text}>
      <pre aria-hidden="true">{blockText(text).join("\n")}</pre>
    </div>
  );
}

export function LogoMark({ size = 38 }: { size?: number }) {
  const outer = [0, 1, 2, 3, 4, 5].map((i) => {
    const a = (Math.PI / 3) * i - Math.PI / 2;
    return [50 + 46 * Math.cos(a), 50 + 46 * Math.sin(a)] as const;
  });
  const inner = outer.map(([x, y]) => [50 + (x - 50) * 0.66, 50 + (y - 50) * 0.66] as const);
  const rivets = outer.map(([x, y]) => [50 + (x - 50) * 0.84, 50 + (y - 50) * 0.84] as const);
  const pts = (list: readonly (readonly [number, number])[]) => list.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(" ");
  return (
    <svg className="logo-mark" width={size} height={size} viewBox="0 0 100 100" aria-hidden="true">
      <polygon className="lm-plate" points={pts(outer)} />
      <polygon className="lm-inner" points={pts(inner)} />
      {rivets.map(([x, y], i) => (
        <circle key={i} className="lm-rivet" cx={x} cy={y} r={3} />
      ))}
      <polygon className="lm-bolt" points="56,22 34,54 48,54 42,78 66,44 52,44" />
    </svg>
  );
}

export function Panel({
  title,
  accent = "var(--mint)",
  glow = false,
  className = "",
  children,
  labelledBy,
}: {
  title?: string;
  accent?: string;
  glow?: boolean;
  className?: string;
  children?: ReactNode;
  labelledBy?: string;
}) {
  const ref = useCssVars<HTMLElement>({ "--accent": accent });
  const id = useId();
  return (
    <section
      ref={ref}
      className={`panel${title ? " titled" : ""}${glow ? " glowing" : ""} ${className}`.trim()}
      aria-labelledby={title ? id : labelledBy}
    >
      {title && (
        <h2 className="frame-title" id={id}>
          ┤ {title} ├
        </h2>
      )}
      {children}
    </section>
  );
}

export function Stat({
  label,
  value,
  sub,
  color = "var(--mint)",
  valueTitle,
  children,
}: {
  label: string;
  value: ReactNode;
  sub?: ReactNode;
  color?: string;
  valueTitle?: string;
  children?: ReactNode;
}) {
  const ref = useCssVars<HTMLDivElement>({ "--c": color });
  return (
    <Panel className="stat">
      <div className="eyebrow">{label}</div>
      <div ref={ref} className="stat-value num glow" title={valueTitle}>
        {value}
      </div>
      {sub !== undefined && <div className="stat-sub hint">{sub}</div>}
      {children}
    </Panel>
  );
}

export function sparkPoints(values: number[], max: number, height: number): [number, number][] {
  const m = Math.max(max, 1e-9);
  const n = values.length;
  return values.map((v, i) => {
    const x = n <= 1 ? 0 : (i / (n - 1)) * 120;
    const c = Math.min(Math.max(Number.isFinite(v) ? v : 0, 0), m);
    return [x, height - 2 - (c / m) * (height - 4)];
  });
}

export function Sparkline({
  values,
  max,
  height = 36,
  color = "var(--mint)",
  fill = true,
}: {
  values: number[];
  max?: number;
  height?: number;
  color?: string;
  fill?: boolean;
}) {
  const top = max ?? Math.max(1e-9, ...values);
  const p = sparkPoints(values, top, height);
  const line = p.map(([x, y]) => `${x.toFixed(2)},${y.toFixed(2)}`).join(" ");
  const ref = useCssVars<SVGSVGElement>({ "--c": color });
  return (
    <svg ref={ref} className="sparkline" viewBox={`0 0 120 ${height}`} preserveAspectRatio="none" height={height} aria-hidden="true">
      {fill && p.length > 0 && (
        <polygon className="spark-fill" points={`${(p[0] as [number, number])[0]},${height} ${line} ${(p[p.length - 1] as [number, number])[0]},${height}`} />
      )}
      {p.length > 0 && <polyline className="spark-line" points={line} />}
    </svg>
  );
}

export function Seg<T extends string>({
  options,
  value,
  onchange,
  label,
}: {
  options: { value: T; label: string }[];
  value: T;
  onchange: (v: T) => void;
  label?: string;
}) {
  return (
    <div className="seg" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={`seg-opt${o.value === value ? " on" : ""}`}
          onClick={() => onchange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Toggle({
  checked,
  label,
  hint = "",
  onchange,
  disabled = false,
}: {
  checked: boolean;
  label: string;
  hint?: string;
  onchange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <div className="toggle-row">
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        className={`toggle${checked ? " on" : ""}`}
        disabled={disabled}
        onClick={() => onchange(!checked)}
      >
        <span className="toggle-state">[{checked ? " ON " : " OFF"}]</span> <span className="toggle-label">{label}</span>
      </button>
      {hint && <div className="hint">{hint}</div>}
    </div>
  );
}

export function Slider({
  label,
  value,
  min = 0,
  max = 1,
  step = 0.05,
  format = (v: number) => v.toFixed(2),
  onchange,
}: {
  label: string;
  value: number;
  min?: number;
  max?: number;
  step?: number;
  format?: (v: number) => string;
  onchange: (v: number) => void;
}) {
  const id = useId();
  return (
    <div className="slider">
      <label className="label" htmlFor={id}>
        {label} <span className="num mint">{format(value)}</span>
      </label>
      <input
        id={id}
        className="field"
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onchange(Number(e.currentTarget.value))}
      />
    </div>
  );
}

export function Markdown({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const html = renderMarkdown(text);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const timers: ReturnType<typeof setTimeout>[] = [];
    const onClick = (ev: MouseEvent) => {
      const btn = (ev.target as HTMLElement).closest("button[data-copy]");
      if (!btn || !el.contains(btn)) return;
      const code = btn.closest(".md-code")?.querySelector("pre code")?.textContent ?? "";
      void navigator.clipboard?.writeText(code).then(
        () => {
          btn.textContent = "copied";
          timers.push(setTimeout(() => (btn.textContent = "copy"), 1200));
        },
        () => {},
      );
    };
    el.addEventListener("click", onClick);
    return () => {
      el.removeEventListener("click", onClick);
      timers.forEach(clearTimeout);
    };
  }, []);
  return <div ref={ref} className="md" dangerouslySetInnerHTML={{ __html: html }} />;
}

/** A text that shows "copied"-style feedback for a moment. */
export function useFlash(ms = 2000): [string, (t: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return [
    text,
    (t: string) => {
      setText(t);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setText(""), ms);
    },
  ];
}
