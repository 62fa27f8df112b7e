// Ctrl/Cmd + 1..9 opens the N-th visible page of the sidebar.

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The page a key press opens, or null when the press is not a page shortcut. */
export function shortcutTarget(e: KeyLike, visible: string[]): string | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  if (!/^[1-9]$/.test(e.key)) return null;
  const n = Number(e.key);
  if (n > Math.min(9, visible.length)) return null;
  return visible[n - 1] ?? null;
}
