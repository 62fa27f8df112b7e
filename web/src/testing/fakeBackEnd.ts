// Unit tests only: a back end behind the real bridge that answers from a table.
import { Bridge } from "../client/bridge";
import { useTransportForTests } from "../client/index";

export type Sent = { id: number; cmd: string; args: Record<string, unknown> };

/** A function may throw to fail the call with its message; a missing command fails too. */
export function fakeBackEnd(table: Record<string, (args: Record<string, unknown>) => unknown>): Sent[] {
  const sent: Sent[] = [];
  const bridge: Bridge = new Bridge((text) => {
    const m = JSON.parse(text) as Sent;
    sent.push(m);
    queueMicrotask(() => {
      const fn = table[m.cmd];
      try {
        if (!fn) throw new Error(`Unknown command ${m.cmd}.`);
        bridge.receive({ kind: "reply", id: m.id, ok: true, value: fn(m.args) });
      } catch (e) {
        bridge.receive({ kind: "reply", id: m.id, ok: false, error: (e as Error).message });
      }
    });
  });
  useTransportForTests({ bridge });
  return sent;
}
