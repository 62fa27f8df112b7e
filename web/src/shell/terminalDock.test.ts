import { beforeEach, describe, expect, it } from "vitest";
import {
  clampHeight,
  closeTerminal,
  currentTerminalKey,
  DEFAULT_HEIGHT,
  HEIGHT_KEY,
  keepProjectTerminal,
  pruneRunTerminals,
  setTerminalHeight,
  setTerminalSelection,
  storedHeight,
  terminalDock,
  toggleProjectTerminal,
  toggleRunTerminal,
} from "./terminalDock";

beforeEach(() => {
  terminalDock.set({ items: {}, on: {}, projOn: false, runId: "", project: "", terminalHeight: 240 });
  localStorage.clear();
});

describe("the terminal dock", () => {
  it("shows the project's terminal over the run's, and the run's once the project's is off", () => {
    setTerminalSelection({ runId: "r1", project: "/p" });
    toggleRunTerminal("r1", "/copies/r1");
    expect(terminalDock.get().items.r1).toEqual({ runId: "r1", path: "/copies/r1", label: "TERMINAL" });
    expect(currentTerminalKey()).toBe("r1");
    toggleProjectTerminal("/p");
    expect(terminalDock.get().items["project:/p"]?.label).toBe("PROJECT TERMINAL");
    expect(currentTerminalKey()).toBe("project:/p");
    // A run's toggle switches the project's off; the run's flag flips (off now).
    toggleRunTerminal("r1", "/copies/r1");
    expect(currentTerminalKey()).toBeNull();
    toggleRunTerminal("r1", "/copies/r1");
    expect(currentTerminalKey()).toBe("r1");
    // Another selected run has no terminal of its own.
    setTerminalSelection({ runId: "r2" });
    expect(currentTerminalKey()).toBeNull();
    toggleProjectTerminal("");
    expect(Object.keys(terminalDock.get().items)).toEqual(["r1", "project:/p"]);
  });

  it("closes, keeps one project's terminals and prunes runs that are gone", () => {
    setTerminalSelection({ project: "/a" });
    toggleProjectTerminal("/a");
    toggleProjectTerminal("/b");
    toggleRunTerminal("r1", "/c1");
    toggleRunTerminal("r2", "/c2");
    keepProjectTerminal("/b");
    expect(Object.keys(terminalDock.get().items).sort()).toEqual(["project:/b", "r1", "r2"]);
    pruneRunTerminals((id) => id === "r2");
    expect(Object.keys(terminalDock.get().items).sort()).toEqual(["project:/b", "r2"]);
    expect(terminalDock.get().on).toEqual({ r2: true });
    setTerminalSelection({ project: "/b" });
    toggleProjectTerminal("/b");
    expect(terminalDock.get().projOn).toBe(true);
    closeTerminal("project:/b");
    expect(terminalDock.get().projOn).toBe(false);
    closeTerminal("nothing");
    expect(Object.keys(terminalDock.get().items)).toEqual(["r2"]);
  });

  it("reads, clamps and stores the height", () => {
    for (const [stored, read] of [[null, DEFAULT_HEIGHT], ["abc", DEFAULT_HEIGHT], ["0", DEFAULT_HEIGHT], ["-5", DEFAULT_HEIGHT], ["300", 300]] as const) {
      if (stored === null) localStorage.removeItem(HEIGHT_KEY);
      else localStorage.setItem(HEIGHT_KEY, stored);
      expect(storedHeight()).toBe(read);
    }
    const cases: [number, number, number][] = [[50, 1000, 120], [300.4, 1000, 300], [900, 1000, 600], [500, 100, 120]];
    for (const [px, windowHeight, got] of cases) {
      expect(clampHeight(px, windowHeight)).toBe(got);
    }
    setTerminalHeight(10);
    expect(terminalDock.get().terminalHeight).toBe(120);
    expect(localStorage.getItem(HEIGHT_KEY)).toBe("120");
  });
});
