// The two ways to reach the back end from a desktop page, and how the page finds out which.

import { Bridge, CommandError } from "./bridge";

export const TOKEN_KEY = "mv.bridge.token";
export const LOST_TEXT = "The connection to Morrowvane was lost. Reload the page to reconnect.";
export const UNREACHABLE_TEXT = "Morrowvane is not answering. Is the program still running?";

interface NativeHandlers {
  webkit?: { messageHandlers?: { mv?: { postMessage: (text: string) => void } } };
  __mvBridge?: { receive: (message: unknown) => void };
}

export function nativeHandler(w: Window): { postMessage: (text: string) => void } | null {
  const h = (w as unknown as NativeHandlers).webkit?.messageHandlers?.mv;
  return h && typeof h.postMessage === "function" ? h : null;
}

/** The native window: post the call's text, get messages through window.__mvBridge.receive. */
export function nativeBridge(w: Window): Bridge {
  const handler = nativeHandler(w);
  if (!handler) throw new Error("no native bridge");
  const bridge = new Bridge((text) => handler.postMessage(text));
  (w as unknown as NativeHandlers).__mvBridge = { receive: (m) => bridge.receive(m) };
  return bridge;
}

/**
 * Browser mode: the start's token arrives in the address fragment (#token=...). It is kept in
 * session storage (so a reload still works) and the fragment is removed from the address bar.
 */
export function takeBridgeToken(w: Window): string | null {
  const hash = w.location.hash;
  let token: string | null = null;
  if (hash.startsWith("#")) {
    const params = new URLSearchParams(hash.slice(1));
    const t = params.get("token");
    if (t) {
      token = t;
      try {
        w.sessionStorage.setItem(TOKEN_KEY, t);
      } catch {
        // Storage blocked: the token lives for this page only.
      }
      params.delete("token");
      const rest = params.toString();
      const url = w.location.pathname + w.location.search + (rest ? `#${rest}` : "");
      try {
        w.history.replaceState(w.history.state, "", url);
      } catch {
        // Ignore: the address bar keeps the fragment.
      }
    }
  }
  if (!token) {
    try {
      token = w.sessionStorage.getItem(TOKEN_KEY);
    } catch {
      token = null;
    }
  }
  return token;
}

type SocketLike = {
  readyState: number;
  binaryType: string;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
};

/**
 * The browser-mode WebSocket at /bridge. It connects on the first call, queues calls while
 * connecting, and when it drops every waiting call fails; the next call connects again.
 */
export function socketBridge(url: string, makeSocket: (url: string) => SocketLike): Bridge {
  let socket: SocketLike | null = null;
  let open = false;
  const queue: string[] = [];

  const connect = (): SocketLike => {
    const s = makeSocket(url);
    let opened = false;
    s.binaryType = "arraybuffer";
    s.onopen = () => {
      open = true;
      opened = true;
      for (const text of queue.splice(0)) s.send(text);
    };
    s.onmessage = (ev) => {
      if (typeof ev.data === "string") bridge.receive(ev.data);
      else if (ev.data instanceof ArrayBuffer) bridge.receiveBinary(ev.data);
    };
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      open = false;
      queue.length = 0;
      bridge.failAll(opened ? LOST_TEXT : UNREACHABLE_TEXT);
    };
    s.onerror = () => {
      // onclose follows and does the clean-up.
    };
    return s;
  };

  const bridge = new Bridge((text) => {
    if (!socket) socket = connect();
    if (open) socket.send(text);
    else queue.push(text);
  });
  return bridge;
}

export function bridgeUrl(w: Window, token: string): string {
  const scheme = w.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${w.location.host}/bridge?token=${encodeURIComponent(token)}`;
}

export function missingBridge(): Bridge {
  return new Bridge(() => {
    throw new CommandError("No back end is connected.");
  });
}
