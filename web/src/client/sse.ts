// Server-sent events, as the phone API streams them: events end at a blank line ("\n" or
// "\r\n"), the "data:" lines of one event are joined with "\n" (one blank after the colon is
// dropped), and the result is JSON. Unparsable events are skipped.

export class SseParser {
  private buffer = "";

  constructor(private readonly onEvent: (value: unknown) => void) {}

  push(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const m = /\r?\n\r?\n/.exec(this.buffer);
      if (!m) return;
      const block = this.buffer.slice(0, m.index);
      this.buffer = this.buffer.slice(m.index + m[0].length);
      this.dispatch(block);
    }
  }

  private dispatch(block: string): void {
    const data: string[] = [];
    for (const line of block.split(/\r?\n/)) {
      if (!line.startsWith("data:")) continue;
      let v = line.slice(5);
      if (v.startsWith(" ")) v = v.slice(1);
      data.push(v);
    }
    if (data.length === 0) return;
    let value: unknown;
    try {
      value = JSON.parse(data.join("\n"));
    } catch {
      return;
    }
    this.onEvent(value);
  }
}
