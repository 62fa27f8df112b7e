import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { CutOffBanner, resumedText, type CutOffRun } from "./CutOffBanner";

let unmount = () => {};
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

const run = (id: string): CutOffRun => ({ id, objective: `Fix ${id}\nmore`, project_path: "/p", access: "auto", cut_off_at: "2026-12-20T10:00:00+00:00" });

describe("CutOffBanner", () => {
  it("words the outcome of RESUME ALL", () => {
    const cases: [Parameters<typeof resumedText>[0], string][] = [
      [{ resumed: ["a"], failed: [], queued: 0 }, "1 run resumed."],
      [{ resumed: ["a", "b", "c"], failed: [], queued: 2 }, "3 runs resumed. 2 more will start as these finish."],
      [{ resumed: [], failed: ["abcd1234: gone", "ffff0000: busy"], queued: 0 }, "0 runs resumed. 2 could not be resumed: abcd1234: gone; ffff0000: busy"],
    ];
    for (const [r, text] of cases) expect(resumedText(r)).toBe(text);
  });

  it("lists the runs, resumes them all and refreshes", async () => {
    let listed = [run("r1"), run("r2")];
    const sent = fakeBackEnd({
      background_cut_off: () => ({ runs: listed, pending: false }),
      background_resume_all: () => {
        listed = [];
        return { resumed: ["n1", "n2"], failed: [], queued: 0 };
      },
    });
    const r = await renderAt(<CutOffBanner />);
    unmount = r.unmount;
    await settle();
    expect(r.host.textContent).toContain("2 runs were cut off.");
    expect(r.host.textContent).toContain("Morrowvane closed while they were working.");
    expect(r.host.textContent).toContain("Fix r1");
    expect(r.host.textContent).not.toContain("more");
    await click(button(r.host, "↻ RESUME ALL"));
    await settle();
    expect(r.host.textContent).toContain("2 runs resumed.");
    expect(r.host.textContent).not.toContain("cut off.");
    expect(sent.filter((m) => m.cmd === "background_cut_off")).toHaveLength(2);
  });

  it("dismisses at once and tells the back end", async () => {
    const sent = fakeBackEnd({ background_cut_off: () => ({ runs: [run("r1")], pending: false }), background_dismiss_cut_off: () => null });
    const r = await renderAt(<CutOffBanner />);
    unmount = r.unmount;
    await settle();
    expect(r.host.textContent).toContain("1 run was cut off.");
    expect(r.host.textContent).toContain("while it was working");
    await click(button(r.host, "DISMISS"));
    await settle();
    expect(r.host.textContent).toBe("");
    expect(sent.map((m) => m.cmd)).toContain("background_dismiss_cut_off");
  });

  it("asks again every 2 s while the automatic resume is pending", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let calls = 0;
    fakeBackEnd({
      background_cut_off: () => {
        calls += 1;
        return calls < 3 ? { runs: [], pending: true } : { runs: [run("late")], pending: false };
      },
    });
    const r = await renderAt(<CutOffBanner />);
    unmount = r.unmount;
    await settle();
    expect(r.host.textContent).toBe("");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4100);
    });
    await settle();
    expect(calls).toBe(3);
    expect(r.host.textContent).toContain("1 run was cut off.");
  });

  it("shows a failed resume and hides itself when the list fails", async () => {
    fakeBackEnd({
      background_cut_off: () => ({ runs: [run("r1")], pending: false }),
      background_resume_all: () => {
        throw new Error("the pool is gone");
      },
    });
    const r = await renderAt(<CutOffBanner />);
    unmount = r.unmount;
    await settle();
    await click(button(r.host, "↻ RESUME ALL"));
    await settle();
    expect(r.host.textContent).toContain("Could not resume: the pool is gone");
    unmount();
    fakeBackEnd({});
    const again = await renderAt(<CutOffBanner />);
    unmount = again.unmount;
    await settle();
    expect(again.host.textContent).toBe("");
  });
});
