// The wire protocol between the page and the back end: the JSON messages the desktop bridge
// carries (the native window's message handler, or browser mode's script of the same shape);
// this module only knows messages, not transports.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** A failed command: `message` is the back end's sentence; `detail` the raw error value. */
export class CommandError extends Error {
  readonly detail: unknown;
  constructor(message: string, detail?: unknown) {
    super(message);
    this.name = "CommandError";
    this.detail = detail === undefined ? message : detail;
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

let nextChannelId = 1;

/**
 * A streaming channel made by the page for one call. It is passed as an argument value and
 * travels as {"__channel": id}. Messages reach `onmessage` in the order the back end sent them,
 * whatever order they arrive in; a throwing handler does not stop later messages.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private expected = 0;
  private readonly early = new Map<number, T>();
  private closeHook: (() => void) | null = null;

  constructor(handler: (message: T) => void, id?: number) {
    this.id = id ?? nextChannelId++;
    this.onmessage = handler;
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }

  /** Delivers the message numbered `seq`, holding back early arrivals until the gap fills. */
  deliver(seq: number, message: T): void {
    if (seq < this.expected || this.early.has(seq)) return; // a repeat
    this.early.set(seq, message);
    while (this.early.has(this.expected)) {
      const m = this.early.get(this.expected) as T;
      this.early.delete(this.expected);
      this.expected += 1;
      this.emit(m);
    }
  }

  /** Hands a message straight to the handler (phone mode numbers nothing). */
  emit(message: T): void {
    try {
      this.onmessage(message);
    } catch (e) {
      console.error("[morrowvane] channel handler failed:", e);
    }
  }

  /** Stops delivery and forgets the channel on its bridge. */
  close(): void {
    this.closeHook?.();
    this.closeHook = null;
  }

  /** @internal */
  setCloseHook(fn: () => void): void {
    this.closeHook = fn;
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type EventHandler = (payload: unknown) => void;

export function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function collectChannels(value: unknown, found: Channel<unknown>[]): void {
  if (value instanceof Channel) {
    found.push(value);
  } else if (Array.isArray(value)) {
    for (const v of value) collectChannels(v, found);
  } else if (value && typeof value === "object") {
    for (const v of Object.values(value)) collectChannels(v, found);
  }
}

/** Matches replies to calls, routes channel messages and application events. */
export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly channels = new Map<number, Channel<unknown>>();
  private readonly listeners = new Map<string, { handlers: Set<EventHandler>; eventId: Promise<number | null> }>();

  constructor(private readonly send: (text: string) => void) {}

  call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    const chans: Channel<unknown>[] = [];
    collectChannels(args, chans);
    for (const ch of chans) this.register(ch);
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      let text: string;
      try {
        text = JSON.stringify({ kind: "call", id, cmd, args });
      } catch (e) {
        this.pending.delete(id);
        reject(new CommandError(`The arguments of ${cmd} cannot be sent: ${errorText(e)}`));
        return;
      }
      try {
        this.send(text);
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof CommandError ? e : new CommandError(errorText(e)));
      }
    });
  }

  register(ch: Channel<unknown>): void {
    this.channels.set(ch.id, ch);
    ch.setCloseHook(() => this.channels.delete(ch.id));
  }

  /**
   * Subscribes to an application event. The back end sends an event only to pages that asked
   * for it, so the first handler of a name asks ("plugin:event|listen") and the last one to
   * leave tells it to stop ("plugin:event|unlisten").
   */
  listen(event: string, handler: EventHandler): () => void {
    let sub = this.listeners.get(event);
    if (!sub) {
      const handlers = new Set<EventHandler>();
      const eventId = this.call<number>("plugin:event|listen", { event }).catch(() => null);
      sub = { handlers, eventId };
      this.listeners.set(event, sub);
    }
    const mine = sub;
    mine.handlers.add(handler);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      mine.handlers.delete(handler);
      if (mine.handlers.size > 0 || this.listeners.get(event) !== mine) return;
      this.listeners.delete(event);
      void mine.eventId.then((eventId) => {
        if (typeof eventId === "number") this.call("plugin:event|unlisten", { event, eventId }).catch(() => {});
      });
    };
  }

  /** One message from the back end: a JSON text or an already parsed value. */
  receive(message: unknown): void {
    let msg = message;
    if (typeof msg === "string") {
      try {
        msg = JSON.parse(msg);
      } catch {
        console.error("[morrowvane] unreadable bridge message");
        return;
      }
    }
    if (!msg || typeof msg !== "object") return;
    const m = msg as Record<string, unknown>;
    switch (m.kind) {
      case "reply": {
        const id = m.id;
        if (typeof id !== "number") return;
        const p = this.pending.get(id);
        if (!p) return;
        this.pending.delete(id);
        if (m.ok === true) p.resolve(m.value === undefined ? null : m.value);
        else p.reject(new CommandError(errorText(m.error), m.error));
        return;
      }
      case "channel": {
        if (typeof m.channel !== "number" || typeof m.seq !== "number") return;
        const ch = this.channels.get(m.channel);
        if (!ch) return;
        const data = typeof m.bytes === "string" ? decodeBase64(m.bytes) : m.data;
        ch.deliver(m.seq, data);
        return;
      }
      case "event": {
        if (typeof m.event !== "string") return;
        const sub = this.listeners.get(m.event);
        if (!sub) return;
        for (const fn of [...sub.handlers]) {
          try {
            fn(m.payload);
          } catch (e) {
            console.error("[morrowvane] event handler failed:", e);
          }
        }
        return;
      }
      default:
        return;
    }
  }

  /** Rejects every call still waiting (the transport went away). */
  failAll(text: string): void {
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) p.reject(new CommandError(text));
  }

  get waiting(): number {
    return this.pending.size;
  }
}
