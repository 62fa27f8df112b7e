// Text drawing helpers shared by the pages: bars, sparklines, sizes, ages.

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

export const SPINNER_FRAMES = Array.from("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏");
export const SPARK_LEVELS = Array.from("▁▂▃▄▅▆▇█");

export function bar(value: number, width = 20): string {
  const v = clamp01(value);
  const filled = Math.round(v * width);
  return `[${"█".repeat(filled)}${"▒".repeat(width - filled)}]`;
}

export function sparkline(values: number[], max: number, length?: number): string {
  let vs = values.slice();
  if (length !== undefined) {
    if (vs.length > length) vs = vs.slice(vs.length - length);
    else while (vs.length < length) vs.unshift(0);
  }
  if (!(max > 0)) return (SPARK_LEVELS[0] as string).repeat(Math.max(1, vs.length));
  return vs
    .map((v) => SPARK_LEVELS[Math.min(7, Math.max(0, Math.floor((v / max) * 7.99)))] as string)
    .join("");
}

export function levelColour(v: number): string {
  return v > 0.85 ? "var(--red)" : v > 0.6 ? "var(--amber)" : "var(--mint)";
}

/** The colour class of a level, for markup that colours through classes. */
export function levelClass(v: number): "red" | "amber" | "mint" {
  return v > 0.85 ? "red" : v > 0.6 ? "amber" : "mint";
}

export function percent(v: number): string {
  return `${Math.round(clamp01(v) * 100)}%`;
}

export function gib(bytes: number): string {
  return `${Math.round(bytes / 2 ** 30)}G`;
}

export function diskSize(bytes: number): string {
  return bytes >= 1e12 ? `${(bytes / 1e12).toFixed(1)}T` : `${Math.round(bytes / 1e9)}G`;
}

export function rate(bytes: number): string {
  if (bytes > 1e6) return `${(bytes / 1e6).toFixed(1)}M`;
  if (bytes > 1e3) return `${Math.round(bytes / 1000)}K`;
  return `${Math.round(bytes)}B`;
}

export function fmtBytes(n: number): string {
  if (!Number.isFinite(n) || !(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  const k = Math.min(4, Math.max(0, Math.floor(Math.log10(n) / 3)));
  const v = n / 1000 ** k;
  const digits = k === 0 || v >= 100 ? 0 : 1;
  return `${v.toFixed(digits)} ${units[k]}`;
}

export function ago(time: string | number | Date, now: number = Date.now()): string {
  const t = time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
  const s = Number.isFinite(t) ? Math.max(0, Math.floor((now - t) / 1000)) : 0;
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s >= 60) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
  return `${s}s`;
}

export function modelDisplayName(id: string): string {
  const i = id.indexOf("::");
  return i > 0 ? `☁ ${id.slice(i + 2)}` : id;
}

/** Time of day, 24-hour, in the user's locale. */
export function clockText(d: Date): string {
  return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

/** A random UUID (version 4, lower case, hyphenated). */
export function randomUuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = ((b[6] as number) & 0x0f) | 0x40;
  b[8] = ((b[8] as number) & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
