import { describe, expect, it } from "vitest";
import { InputQueue } from "./inputQueue";

describe("terminal input", () => {
  it("keeps one write under way, joins what is typed meanwhile, and shows refusals", async () => {
    const writes: string[] = [];
    const refused: string[] = [];
    let release: (() => void) | null = null;
    const q = new InputQueue(
      (data) => {
        writes.push(data);
        if (data === "boom") return Promise.reject(new Error("That is too much to paste into the terminal at once."));
        return new Promise<void>((r) => (release = r));
      },
      (text) => refused.push(text),
    );
    q.push("a");
    q.push("b");
    q.push("c");
    expect(writes).toEqual(["a"]);
    release!();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toEqual(["a", "bc"]);
    q.push("boom");
    release!();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toEqual(["a", "bc", "boom"]);
    expect(refused).toEqual(["That is too much to paste into the terminal at once."]);
    q.stop();
    q.push("late");
    expect(writes).toHaveLength(3);
  });
});
