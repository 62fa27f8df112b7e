import { afterEach, describe, expect, it } from "vitest";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { SaveTaskDialog, sizeText } from "./SaveTaskDialog";

let unmount = () => {};
afterEach(() => unmount());

describe("Save as eval task", () => {
  it("sizes read in KB and MB", () => {
    expect(sizeText(10)).toBe("1 KB");
    expect(sizeText(2_097_152)).toBe("2.0 MB");
  });

  it("prefills, tests the check on the starting files, and saves", async () => {
    const sent = fakeBackEnd({
      eval_task_prefill: () => ({
        draft: { id: "fix-add", title: "Fix add", objective: "Fix add()", check: "make test", files: { "calc.py": "x" } },
        warnings: [".env: may contain secrets, so it is not included. Add it by hand if it is safe."],
      }),
      eval_task_project_files: () => [{ path: "Makefile", secret: false }],
      eval_task_read_file: () => "test:\n\tfalse\n",
      eval_task_test_check: () => ({ passed: false, exit: 2, output: "make: *** [test] Error 1" }),
      eval_task_save: () => ({ path: "/d/evals/my-tasks.json", tasks: 1 }),
    });
    let closed = false;
    const r = await renderAt(<SaveTaskDialog runId="run-1" onClose={() => (closed = true)} />);
    unmount = r.unmount;
    await settle();
    expect(r.host.textContent).toContain("may contain secrets");
    expect(r.host.textContent).toContain("Starting files · 1");
    const add = r.host.querySelector("select") as HTMLSelectElement;
    add.value = "Makefile";
    add.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(r.host.textContent).toContain("Starting files · 2");
    await click(button(r.host, "TEST CHECK"));
    await settle();
    expect(r.host.textContent).toContain("The check fails on the starting files (exit 2). That is what a good task needs.");
    await click(button(r.host, "SAVE TASK"));
    await settle();
    expect(r.host.textContent).toContain("Saved to /d/evals/my-tasks.json (1 task). Run it from the Evals page under my-tasks.");
    const save = sent.find((s) => s.cmd === "eval_task_save");
    expect((save?.args.draft as { files: Record<string, string> }).files).toEqual({ "calc.py": "x", Makefile: "test:\n\tfalse\n" });
    await click(button(r.host, "Close"));
    expect(closed).toBe(true);
  });
});
