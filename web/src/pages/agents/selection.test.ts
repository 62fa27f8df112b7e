import { describe, expect, it } from "vitest";
import type { AgentSession } from "../../client/agents";
import { isEvalRun, newestRun } from "./selection";

const run = (id: string, project_path: string): AgentSession =>
  ({ summary: { id, project_path, started_at: "", state: "done" }, events: [] }) as unknown as AgentSession;

describe("the run the agents page shows by itself", () => {
  it.each([
    ["/home/u/.local/share/morrowvane/eval-work/1a2b3c4d-fix-bug", true],
    ["/home/u/.local/share/morrowvane/eval-work/1a2b3c4d-fix-bug/", true],
    ["/home/u/eval-work", false],
    ["/home/u/eval-work/site/src", false],
    ["/home/u/shop", false],
    ["", false],
  ])("%s is an eval task's run: %s", (path, want) => {
    expect(isEvalRun(run("r", path))).toBe(want);
  });
  it("is the newest run that is not an eval task's", () => {
    const evalRun = run("e", "/d/morrowvane/eval-work/1a2b3c4d-t1");
    expect(newestRun([evalRun, run("own", "/home/u/shop"), run("older", "/home/u/shop")])).toBe("own");
    expect(newestRun([evalRun])).toBeNull();
    expect(newestRun([])).toBeNull();
  });
});
