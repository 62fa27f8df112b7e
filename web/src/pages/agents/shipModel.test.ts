import { describe, expect, it } from "vitest";
import { planWords, remoteName, ticksAfterRead, type ShipInfo } from "./shipModel";

const info = (recorded: boolean, files: [string, string, boolean][]): ShipInfo =>
  ({ recorded, files: files.map(([path, kind, from_run]) => ({ path, kind, from_run, staged: false })) }) as ShipInfo;

describe("the ship dialog's ticks", () => {
  const repo = info(true, [
    ["a.ts", "modified", true],
    ["b.ts", "conflict", true],
    ["c.ts", "untracked", false],
  ]);
  it.each([
    ["first read ticks the run's own files but no conflict", repo, null, false, ["a.ts"]],
    ["first read of a run that recorded nothing ticks nothing", info(false, [["a.ts", "modified", true]]), null, false, []],
    ["a later read keeps only ticks that are still changed", repo, ["a.ts", "gone.ts"], false, ["a.ts"]],
    ["after a partial ship every kept tick stays", repo, ["a.ts", "gone.ts"], true, ["a.ts", "gone.ts"]],
    ["a later read keeps an empty choice empty", repo, [], false, []],
  ])("%s", (_, i, keep, keepAll, want) => {
    expect(ticksAfterRead(i, keep, keepAll)).toEqual(want);
  });
});

describe("the ship plan's confirm step", () => {
  it.each([
    ["commit", "", true, "Commit this?", "COMMIT"],
    ["push", "update", true, "Commit and push this?", "COMMIT + PUSH"],
    ["push", "", false, "Push this commit?", "PUSH"],
    ["pr", "update", true, "Commit, push and update the PR?", "UPDATE PR"],
    ["pr", "open", true, "Commit, push and open a PR?", "OPEN PR"],
  ] as const)("%s with pr %j, committing %s", (action, pr, commits, question, button) => {
    expect(planWords(action, pr, commits)).toEqual({ question, button });
  });
});

describe("where a push lands", () => {
  it.each([
    [{ repo: "github.com/acme/app", remote: { display: "github.com/acme/app", url: "" } }, "GitHub"],
    [{ repo: null, remote: { display: "/srv/git/origin.git", url: "/srv/git/origin.git" } }, "the remote"],
    [{ repo: "gitlab.com/acme/app", remote: { display: "gitlab.com/acme/app", url: "" } }, "the remote"],
    [{ repo: null, remote: { display: "git.example.com:2222/acme/app", url: "" } }, "the remote"],
  ])("%j lands on %s", (info, name) => expect(remoteName(info)).toBe(name));
});
