import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { idleQueue } from "./previews";

describe("preview warm-up", () => {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  });
  afterEach(() => vi.useRealTimers());

  it("runs one job per slot, 25 ms apart, and waits while the document is hidden", () => {
    const q = idleQueue();
    const ran: number[] = [];
    for (let i = 0; i < 3; i++) q.add(() => ran.push(i));
    expect(ran).toEqual([]);
    vi.advanceTimersByTime(25);
    expect(ran).toEqual([0]);
    vi.advanceTimersByTime(25);
    expect(ran).toEqual([0, 1]);
    hidden = true;
    vi.advanceTimersByTime(25 + 499);
    expect(ran).toEqual([0, 1]);
    hidden = false;
    vi.advanceTimersByTime(1 + 25);
    expect(ran).toEqual([0, 1, 2]);
    q.destroy();
  });

  it("runs nothing once destroyed", () => {
    const q = idleQueue();
    const ran: number[] = [];
    q.add(() => ran.push(1));
    q.destroy();
    q.add(() => ran.push(2));
    vi.advanceTimersByTime(1000);
    expect(ran).toEqual([]);
  });
});
