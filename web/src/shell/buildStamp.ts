// The build's stamp: compiled into the script and written to /_app/version.json. When the page
// is shown again it asks that file (past every cache) whether a newer build is served; if so,
// the next navigation loads the page anew instead of routing inside the old one.

declare const __MV_BUILD_STAMP__: string;

export const BUILD_STAMP: string = typeof __MV_BUILD_STAMP__ === "string" ? __MV_BUILD_STAMP__ : "dev";

let newer = false;

/** Whether a build other than this one is served now. */
export async function checkStamp(fetcher: typeof fetch = (i, init) => fetch(i, init)): Promise<boolean> {
  try {
    const res = await fetcher("/_app/version.json", { headers: { "cache-control": "no-cache" }, cache: "no-cache" });
    if (!res.ok) return newer;
    const body = (await res.json()) as { version?: unknown };
    if (typeof body.version === "string" && body.version !== BUILD_STAMP) newer = true;
  } catch {
    // Offline: nothing learnt.
  }
  return newer;
}

export function newerBuildServed(): boolean {
  return newer;
}

/** Watches for a newer build while the page is shown; gives the function that stops it. */
export function watchStamp(): () => void {
  if (BUILD_STAMP === "dev") return () => {};
  const onShow = () => {
    if (document.visibilityState === "visible") void checkStamp();
  };
  document.addEventListener("visibilitychange", onShow);
  void checkStamp();
  return () => document.removeEventListener("visibilitychange", onShow);
}
