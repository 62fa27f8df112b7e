import { afterEach, describe, expect, it } from "vitest";
import { nativeBridge, nativeHandler } from "./transport";

type Globals = { webkit?: unknown; __mvBridge?: { receive: (m: unknown) => void } };

describe("the desktop bridge object", () => {
  afterEach(() => {
    delete (window as unknown as Globals).webkit;
    delete (window as unknown as Globals).__mvBridge;
  });

  it("is absent without a message handler", () => {
    expect(nativeHandler(window)).toBeNull();
    expect(() => nativeBridge(window)).toThrow();
  });

  it("posts calls to the handler and takes replies through window.__mvBridge", async () => {
    const posted: string[] = [];
    (window as unknown as Globals).webkit = { messageHandlers: { mv: { postMessage: (t: string) => posted.push(t) } } };
    const bridge = nativeBridge(window);
    const answer = bridge.call("get_setting", { key: "sidebar" });
    expect(JSON.parse(posted[0] as string)).toEqual({ kind: "call", id: 1, cmd: "get_setting", args: { key: "sidebar" } });
    (window as unknown as Globals).__mvBridge?.receive({ kind: "reply", id: 1, ok: true, value: "wide" });
    await expect(answer).resolves.toBe("wide");
  });
});
