import { describe, expect, it } from "vitest";
import type { ActivityEntry } from "../../client/types";
import { asText, exportName, isFiltered, LEVELS, matches, newerThan, sourceCounts } from "./activityModel";

const e = (id: number, level: string, source: string, text: string): ActivityEntry => ({ id, at: "2025-01-01T10:11:12.000Z", level, source, text });
const all = { query: "", levels: new Set<string>(LEVELS), hiddenSources: new Set<string>() };

describe("activity filters and forms", () => {
  it("matches the trimmed, lower-cased query against text, source and level label", () => {
    const x = e(1, "error", "ollama", "Pull failed");
    expect(matches(x, { ...all, query: "  PULL " })).toBe(true);
    expect(matches(x, { ...all, query: "olla" })).toBe(true);
    expect(matches(x, { ...all, query: "err" })).toBe(true);
    expect(matches(x, { ...all, query: "warn" })).toBe(false);
    expect(matches(x, { ...all, levels: new Set(["info"]) })).toBe(false);
    expect(matches(x, { ...all, hiddenSources: new Set(["ollama"]) })).toBe(false);
    expect(isFiltered(all)).toBe(false);
    expect(isFiltered({ ...all, levels: new Set(["info", "warn"]) })).toBe(true);
  });

  it("orders sources by count, then name", () => {
    expect(sourceCounts([e(1, "info", "b", ""), e(2, "info", "a", ""), e(3, "info", "c", ""), e(4, "info", "c", "")])).toEqual([
      ["c", 2],
      ["a", 1],
      ["b", 1],
    ]);
  });

  it("writes the text form with padded columns and a final line break", () => {
    expect(asText([e(1, "error", "chat", "boom")])).toBe("2025-01-01T10:11:12.000Z  ERR   chat        boom\n");
  });

  it("names exports by the UTC time", () => {
    expect(exportName(new Date("2025-03-04T05:06:07.890Z"), "json")).toBe("morrowvane-activity-2025-03-04-05-06-07.json");
  });

  it("counts entries newer than the last seen id", () => {
    const list = [e(4, "info", "a", ""), e(5, "info", "a", ""), e(6, "info", "a", "")];
    expect(newerThan(list, 4)).toBe(2);
    expect(newerThan(list, null)).toBe(3);
  });
});
