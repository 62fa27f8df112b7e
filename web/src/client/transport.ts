// The desktop bridge as the page finds it: `window.webkit.messageHandlers.mv.postMessage(text)`
// carries a call's JSON text to the back end, and the page's `window.__mvBridge.receive(message)`
// gets replies, channel messages and events. The native window provides the handler itself;
// in browser mode the program's /bridge/bridge.js provides one of the same shape, loaded before
// the page's own scripts.

import { Bridge, CommandError } from "./bridge";

interface DesktopGlobals {
  webkit?: { messageHandlers?: { mv?: { postMessage: (text: string) => void } } };
  __mvBridge?: { receive: (message: unknown) => void };
  __mvFetchFile?: (address: string) => Promise<Response>;
}

/**
 * Browser mode's file request: the asset route wants the tab's key, which only bridge.js holds
 * and sends (an element's own request cannot carry it). Null elsewhere.
 */
export function keyedFileFetch(w: Window): ((address: string) => Promise<Response>) | null {
  const f = (w as unknown as DesktopGlobals).__mvFetchFile;
  return typeof f === "function" ? f : null;
}

export function nativeHandler(w: Window): { postMessage: (text: string) => void } | null {
  const h = (w as unknown as DesktopGlobals).webkit?.messageHandlers?.mv;
  return h && typeof h.postMessage === "function" ? h : null;
}

/** The page's one desktop bridge: post the call's text, get messages through window.__mvBridge.receive. */
export function nativeBridge(w: Window): Bridge {
  const handler = nativeHandler(w);
  if (!handler) throw new Error("no desktop bridge");
  const bridge = new Bridge((text) => handler.postMessage(text));
  (w as unknown as DesktopGlobals).__mvBridge = { receive: (m) => bridge.receive(m) };
  return bridge;
}

/** True when the page was loaded by the native window (its own mv: scheme). */
export function inNativeWindow(w: Window): boolean {
  return w.location.protocol === "mv:";
}

export function missingBridge(): Bridge {
  return new Bridge(() => {
    throw new CommandError("No back end is connected.");
  });
}
