import { describe, expect, it, vi } from "vitest";
import { Bridge, Channel, CommandError } from "./bridge";

function fakeBridge() {
  const sent: Record<string, unknown>[] = [];
  const bridge = new Bridge((text) => sent.push(JSON.parse(text)));
  return { bridge, sent };
}

describe("calls and replies", () => {
  it("sends the call message and resolves with the reply's value", async () => {
    const { bridge, sent } = fakeBridge();
    const p = bridge.call("get_setting", { key: "sidebar" });
    expect(sent).toEqual([{ kind: "call", id: 1, cmd: "get_setting", args: { key: "sidebar" } }]);
    bridge.receive(JSON.stringify({ kind: "reply", id: 1, ok: true, value: { order: [] } }));
    await expect(p).resolves.toEqual({ order: [] });
  });

  it("matches replies by id whatever order they come in", async () => {
    const { bridge } = fakeBridge();
    const a = bridge.call("a");
    const b = bridge.call("b");
    bridge.receive({ kind: "reply", id: 2, ok: true, value: "B" });
    bridge.receive({ kind: "reply", id: 1, ok: true, value: "A" });
    await expect(Promise.all([a, b])).resolves.toEqual(["A", "B"]);
  });

  it("rejects with the back end's sentence, keeping an object error as detail", async () => {
    const { bridge } = fakeBridge();
    const a = bridge.call("add_project", { path: "/nope" });
    const b = bridge.call("sysaudio_start");
    bridge.receive({ kind: "reply", id: 1, ok: false, error: "That folder does not exist." });
    bridge.receive({ kind: "reply", id: 2, ok: false, error: { kind: "denied", message: "No access." } });
    await expect(a).rejects.toThrow("That folder does not exist.");
    const err = await b.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as CommandError).message).toBe("No access.");
    expect((err as CommandError).detail).toEqual({ kind: "denied", message: "No access." });
  });

  it("ignores replies to unknown ids and unreadable messages", () => {
    const { bridge } = fakeBridge();
    expect(() => {
      bridge.receive({ kind: "reply", id: 99, ok: true, value: 1 });
      bridge.receive("{not json");
      bridge.receive(42);
    }).not.toThrow();
  });

  it("fails every waiting call when the transport goes away", async () => {
    const { bridge } = fakeBridge();
    const a = bridge.call("a");
    bridge.failAll("gone");
    await expect(a).rejects.toThrow("gone");
    expect(bridge.waiting).toBe(0);
  });
});

describe("channels", () => {
  it("travels as a __channel reference inside the arguments", () => {
    const { bridge, sent } = fakeBridge();
    const ch = new Channel(() => {});
    void bridge.call("pull_model", { name: "m", onProgress: ch });
    expect(sent[0]?.args).toEqual({ name: "m", onProgress: { __channel: ch.id } });
  });

  it("delivers in seq order, holding back early arrivals, dropping repeats", () => {
    const { bridge } = fakeBridge();
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    void bridge.call("agent_start", { config: {}, onEvent: ch });
    const msg = (seq: number, data: unknown) => ({ kind: "channel", channel: ch.id, seq, data });
    bridge.receive(msg(2, "c"));
    bridge.receive(msg(1, "b"));
    expect(got).toEqual([]);
    bridge.receive(msg(0, "a"));
    bridge.receive(msg(1, "b again"));
    bridge.receive(msg(3, "d"));
    expect(got).toEqual(["a", "b", "c", "d"]);
  });

  it("keeps delivering after the handler throws", () => {
    const { bridge } = fakeBridge();
    const got: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const ch = new Channel((m) => {
      got.push(m);
      if (m === 0) throw new Error("boom");
    });
    void bridge.call("x", { onEvent: ch });
    bridge.receive({ kind: "channel", channel: ch.id, seq: 0, data: 0 });
    bridge.receive({ kind: "channel", channel: ch.id, seq: 1, data: 1 });
    expect(got).toEqual([0, 1]);
    spy.mockRestore();
  });

  it("carries bytes as base64 in JSON", () => {
    const { bridge } = fakeBridge();
    const got: Uint8Array[] = [];
    const ch = new Channel<Uint8Array>((m) => got.push(m));
    void bridge.call("x", { onFrame: ch });
    bridge.receive({ kind: "channel", channel: ch.id, seq: 1, bytes: btoa("\x07\x08\x09") });
    bridge.receive({ kind: "channel", channel: ch.id, seq: 0, bytes: btoa("\x01\x02") });
    expect(got.map((b) => [...b])).toEqual([[1, 2], [7, 8, 9]]);
  });

  it("stops delivering once closed", () => {
    const { bridge } = fakeBridge();
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    void bridge.call("x", { onEvent: ch });
    ch.close();
    bridge.receive({ kind: "channel", channel: ch.id, seq: 0, data: 1 });
    expect(got).toEqual([]);
  });
});

describe("application events", () => {
  it("asks for an event once, reaches every handler, and stops asking after the last leaves", async () => {
    const { bridge, sent } = fakeBridge();
    const got: unknown[] = [];
    const offA = bridge.listen("platform://navigate", (p) => got.push(["a", p]));
    const offB = bridge.listen("platform://navigate", (p) => got.push(["b", p]));
    expect(sent).toEqual([{ kind: "call", id: 1, cmd: "plugin:event|listen", args: { event: "platform://navigate" } }]);
    bridge.receive({ kind: "reply", id: 1, ok: true, value: 42 });
    bridge.receive({ kind: "event", event: "platform://navigate", payload: "/agents" });
    bridge.receive({ kind: "event", event: "platform://check-updates", payload: null });
    offA();
    offA();
    bridge.receive({ kind: "event", event: "platform://navigate", payload: "/chat" });
    expect(sent).toHaveLength(1);
    offB();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent[1]).toEqual({ kind: "call", id: 2, cmd: "plugin:event|unlisten", args: { event: "platform://navigate", eventId: 42 } });
    bridge.receive({ kind: "event", event: "platform://navigate", payload: "/late" });
    expect(got).toEqual([
      ["a", "/agents"],
      ["b", "/agents"],
      ["b", "/chat"],
    ]);
  });
});
