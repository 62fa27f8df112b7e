// What the user types into a terminal, written in the order typed: one write is under way at a
// time, and whatever is typed meanwhile goes out joined as the next one.

export type Writer = (data: string) => Promise<unknown>;

export class InputQueue {
  private pending = "";
  private busy = false;
  private stopped = false;

  constructor(
    private readonly write: Writer,
    private readonly refused: (text: string) => void,
  ) {}

  push(data: string): void {
    if (this.stopped || data === "") return;
    this.pending += data;
    void this.pump();
  }

  /** Drops what waits; nothing is written after this. */
  stop(): void {
    this.stopped = true;
    this.pending = "";
  }

  private async pump(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.pending && !this.stopped) {
        const data = this.pending;
        this.pending = "";
        try {
          await this.write(data);
        } catch (e) {
          if (!this.stopped) this.refused(e instanceof Error ? e.message : String(e));
        }
      }
    } finally {
      this.busy = false;
    }
  }
}

/** A line the terminal shows in dim text, on a line of its own. */
export const dimLine = (text: string) => `\r\n\x1b[2m${text}\x1b[0m\r\n`;
