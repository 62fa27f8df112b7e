// The terminal's colours, read from the theme's CSS variables.
import type { ITheme } from "@xterm/xterm";

export function terminalTheme(read: (name: string) => string): ITheme {
  const v = (name: string, fallback: string) => read(name).trim() || fallback;
  const red = v("--red", "#FF6B73");
  const green = v("--mint", "#B0FA85");
  const yellow = v("--amber", "#FFBD52");
  const cyan = v("--cyan", "#5CD9F0");
  const magenta = v("--violet", "#B09CFA");
  const white = v("--muted", "#8091A3");
  const fg = v("--fg", "#FFFFFF");
  return {
    background: v("--base", "#05070B"),
    foreground: fg,
    cursor: green,
    selectionBackground: "rgba(92, 217, 240, 0.35)",
    black: v("--panel", "#0B0F15"),
    red,
    green,
    yellow,
    blue: cyan,
    magenta,
    cyan,
    white,
    brightBlack: v("--dim", "#4D5C6B"),
    brightRed: red,
    brightGreen: green,
    brightYellow: yellow,
    brightBlue: cyan,
    brightMagenta: magenta,
    brightCyan: cyan,
    brightWhite: fg,
  };
}

export function cssVariable(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name);
}
