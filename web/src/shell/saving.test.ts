import { describe, expect, it } from "vitest";
import { nextSaving, savingOnLoad, type SavingBanner } from "./saving";

const failing: SavingBanner = { kind: "failing", text: "Saving failed: the disk holding /d is full." };

describe("nextSaving", () => {
  it.each([
    ["a failure shows its sentence", null, { failing: true, text: failing!.text }, failing],
    ["a later failure replaces the sentence", failing, { failing: true, text: "Saving failed: disk I/O error." }, { kind: "failing", text: "Saving failed: disk I/O error." }],
    ["saving again after a failure says so", failing, { failing: false, text: "Saving works again." }, { kind: "works", text: "Saving works again." }],
    ["saving again with no failure shown says nothing", null, { failing: false, text: "Saving works again." }, null],
    ["a payload of another shape changes nothing", failing, { failing: "yes" }, failing],
    ["no payload changes nothing", failing, null, failing],
  ] as const)("%s", (_name, before, payload, after) => {
    expect(nextSaving(before as SavingBanner, payload)).toEqual(after);
  });
});

describe("savingOnLoad", () => {
  it.each([
    ["a page opened while saving fails shows the banner", { failing: true, text: failing!.text }, failing],
    ["a page opened while saving works shows none", { failing: false, text: "" }, null],
    ["an answer of another shape shows none", { failing: 1 }, null],
  ] as const)("%s", (_name, payload, after) => {
    expect(savingOnLoad(payload)).toEqual(after);
  });
});
