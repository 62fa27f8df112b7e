import { afterEach, describe, expect, it } from "vitest";
import type { Project } from "../../client/types";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt } from "../../testing/render";
import { ProjectsPage } from "./ProjectsPage";

let unmount = () => {};
afterEach(() => unmount());

const demo: Project = { id: "p1", name: "demo", path: "/home/u/demo", added_at: new Date().toISOString() };

describe("projects page", () => {
  it("keeps the back end's refusal on screen after the reload that follows", async () => {
    const projects = [demo];
    const sent = fakeBackEnd({
      list_projects: () => projects,
      "plugin:dialog|open": () => "  /home/u/demo  ",
      add_project: () => {
        throw new Error("That folder is already a project.");
      },
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    await click(button(r.host, "+ Add folder"));
    expect(sent.find((m) => m.cmd === "add_project")?.args).toEqual({ path: "/home/u/demo" });
    expect(sent.filter((m) => m.cmd === "list_projects")).toHaveLength(2);
    expect(r.host.querySelector("[role=alert]")?.textContent).toBe("Could not add the folder: That folder is already a project.");
  });

  it("does nothing when the dialog is cancelled, and shows the empty box only once loaded", async () => {
    const sent = fakeBackEnd({
      list_projects: () => [],
      "plugin:dialog|open": () => null,
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("no project folders");
    await click(button(r.host, "+ Add your first folder"));
    expect(sent.some((m) => m.cmd === "add_project")).toBe(false);
    expect(r.host.querySelector("[role=alert]")).toBeNull();
  });

  it("removes only after the dialog that names the project", async () => {
    let projects = [demo];
    const sent = fakeBackEnd({
      list_projects: () => projects,
      remove_project: ({ id }) => {
        projects = projects.filter((p) => p.id !== id);
        return null;
      },
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    await click(r.host.querySelector("button[aria-label='Remove demo']"));
    const dialog = document.querySelector("[role=alertdialog]");
    expect(dialog?.querySelector("h2")?.textContent).toBe("Remove demo?");
    await click(button(dialog as Element, "Keep it"));
    expect(sent.some((m) => m.cmd === "remove_project")).toBe(false);
    await click(r.host.querySelector("button[aria-label='Remove demo']"));
    await click(button(document.querySelector("[role=alertdialog]") as Element, "Remove demo"));
    expect(sent.find((m) => m.cmd === "remove_project")?.args).toEqual({ id: "p1" });
    expect(r.host.textContent).toContain("no project folders");
  });
});
