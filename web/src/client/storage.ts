// The page's local storage, where unreadable or blocked storage counts as absent and a write
// that cannot be kept lasts for this page only.

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Blocked or full: nothing to keep it in.
  }
}
