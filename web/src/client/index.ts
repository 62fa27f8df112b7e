// The one way pages reach the back end: `call`, `channel` and `listen`. Where calls go is
// decided once, when this module loads.

import { Bridge, Channel, CommandError } from "./bridge";
import { PhoneApi } from "./phone";
import { inNativeWindow, keyedFileFetch, missingBridge, nativeBridge, nativeHandler } from "./transport";

export { Channel, CommandError, errorText } from "./bridge";
export type { Json } from "./bridge";

export type Mode = "desktop" | "phone" | "none";

interface Route {
  mode: Mode;
  native: boolean;
  bridge: Bridge | null;
  phone: PhoneApi | null;
}

// A page with the desktop bridge object (the native window's, or browser mode's script of the
// same shape) runs in desktop mode; any other page is the phone's.
function decide(): Route {
  if (typeof window === "undefined") return { mode: "none", native: false, bridge: null, phone: null };
  if (nativeHandler(window)) {
    return { mode: "desktop", native: inNativeWindow(window), bridge: nativeBridge(window), phone: null };
  }
  return { mode: "phone", native: false, bridge: null, phone: new PhoneApi() };
}

let route: Route = decide();

export function mode(): Mode {
  return route.mode;
}

/** True in the native window, false in browser mode and elsewhere. */
export function isNative(): boolean {
  return route.native;
}

/** Phone mode, or a desktop window showing the phone routes. */
export function isPhoneView(pathname: string): boolean {
  return route.mode === "phone" || isPhoneRoute(pathname);
}

/** isPhoneView for the page as it stands now. */
export function phoneViewNow(): boolean {
  return isPhoneView(typeof window === "undefined" ? "" : window.location.pathname);
}

export function isPhoneRoute(pathname: string): boolean {
  const p = pathname.replace(/\/+$/, "");
  return p === "/remote" || p === "/pair";
}

export function call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (route.bridge) return route.bridge.call<T>(cmd, args);
  if (route.phone) return route.phone.call(cmd, args) as Promise<T>;
  return canned<T>(cmd);
}

/** The phone API's own operations (remote_me, remote_pair, remote_agent_start): they exist only in phone mode. */
export function phoneCall<T = unknown>(cmd: "remote_me" | "remote_pair" | "remote_agent_start", args: Record<string, unknown> = {}): Promise<T> {
  if (route.phone) return route.phone.call(cmd, args) as Promise<T>;
  return Promise.reject(new CommandError(`Command ${cmd} not found`));
}

export function channel<T = unknown>(handler: (message: T) => void): Channel<T> {
  return new Channel<T>(handler);
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  if (route.mode !== "desktop" || !route.bridge) return () => {};
  return route.bridge.listen(event, handler);
}

/**
 * An address the page can load a local file from. Data, blob and web addresses pass through;
 * other paths become the window shell's asset address (the shell allows only the images folder).
 */
export function fileUrl(path: string): string {
  if (/^(data:|blob:|https?:)/i.test(path)) return path;
  if (route.mode !== "desktop") return path;
  // The address's own path supplies the leading "/": the rest of the absolute path follows it,
  // percent-encoded whole.
  const encoded = encodeURIComponent(path.replace(/^\/+/, ""));
  if (route.native) return `mv://asset/${encoded}`;
  // Browser mode: the same origin; the request must carry the tab's key (loadFileUrl).
  return `/asset/${encoded}`;
}

/**
 * fileUrl for an element that loads the address itself (an image). In browser mode the asset
 * route wants the tab's key, which an element's own request cannot send: the file is fetched
 * with it and shown from a blob address, which `release` gives back.
 */
export async function loadFileUrl(path: string): Promise<{ url: string; release: () => void }> {
  const url = fileUrl(path);
  const fetchFile = route.mode === "desktop" && !route.native && url.startsWith("/asset/") ? keyedFileFetch(window) : null;
  if (!fetchFile) return { url, release: () => {} };
  const r = await fetchFile(url);
  if (!r.ok) throw new CommandError(`The picture could not be loaded (HTTP ${r.status}).`);
  const blob = URL.createObjectURL(await r.blob());
  return { url: blob, release: () => URL.revokeObjectURL(blob) };
}

/** Test hook: routes calls to the given bridge (or phone API) as if the page had loaded so. */
export function useTransportForTests(next: { bridge?: Bridge; phone?: PhoneApi; native?: boolean }): void {
  route = {
    mode: next.bridge ? "desktop" : next.phone ? "phone" : "none",
    native: next.native ?? false,
    bridge: next.bridge ?? null,
    phone: next.phone ?? null,
  };
}

export function noBackEnd(): Bridge {
  return missingBridge();
}

// Development builds without a window: made-up answers so components can render. The product
// never takes this road.
const CANNED: Record<string, unknown> = {
  get_setting: null,
  set_setting: null,
  list_chats: [],
  list_projects: [],
  list_activity: [],
  agent_list: [],
  approvals_list: [],
  list_models: [],
  list_all_models: [],
};

function canned<T>(cmd: string): Promise<T> {
  if (cmd in CANNED) return Promise.resolve(CANNED[cmd] as T);
  return Promise.reject(new CommandError(`${cmd} is not available here.`));
}
