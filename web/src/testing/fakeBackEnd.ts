// Unit tests only: a back end behind the real bridge that answers from a table.
import { Bridge } from "../client/bridge";
import { useTransportForTests } from "../client/index";

export type Sent = { id: number; cmd: string; args: Record<string, unknown> };

/** Sends one message on a channel the call was given (its `{__channel: id}` argument). */
export type Emit = (channelArg: unknown, data: unknown) => void;

/**
 * A function may throw to fail the call with its message; a missing command fails too. Its
 * second parameter sends messages on the call's channels, before the reply. A function that
 * returns a promise answers once it settles (for answers that come late).
 */
let current: Bridge | null = null;

/** Sends a window event (such as "platform://drag-drop") from the latest fake back end. */
export function fakeEvent(event: string, payload: unknown): void {
  current?.receive({ kind: "event", event, payload });
}

export function fakeBackEnd(table: Record<string, (args: Record<string, unknown>, emit: Emit) => unknown>, options: { native?: boolean } = {}): Sent[] {
  const sent: Sent[] = [];
  const seqs = new Map<number, number>();
  const emit: Emit = (channelArg, data) => {
    const id = (channelArg as { __channel: number }).__channel;
    const seq = seqs.get(id) ?? 0;
    seqs.set(id, seq + 1);
    bridge.receive({ kind: "channel", channel: id, seq, data });
  };
  const bridge: Bridge = new Bridge((text) => {
    const m = JSON.parse(text) as Sent;
    sent.push(m);
    const ok = (value: unknown) => bridge.receive({ kind: "reply", id: m.id, ok: true, value });
    const failed = (e: unknown) => bridge.receive({ kind: "reply", id: m.id, ok: false, error: (e as Error).message });
    queueMicrotask(() => {
      const fn = table[m.cmd];
      try {
        if (!fn) throw new Error(`Unknown command ${m.cmd}.`);
        const value = fn(m.args, emit);
        if (value instanceof Promise) value.then(ok, failed);
        else ok(value);
      } catch (e) {
        failed(e);
      }
    });
  });
  useTransportForTests({ bridge, native: options.native });
  current = bridge;
  return sent;
}
