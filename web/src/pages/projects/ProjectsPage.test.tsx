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

  it("marks a folder that is gone and locates it: the new place is added, the old entry removed", async () => {
    let projects: Project[] = [{ ...demo, found: false }];
    const sent = fakeBackEnd({
      list_projects: () => projects,
      "plugin:dialog|open": () => "/home/u/moved/demo",
      add_project: ({ path }) => {
        const p = { id: "p2", name: "demo", path: String(path), added_at: demo.added_at, found: true };
        projects = [...projects, p];
        return p;
      },
      remove_project: ({ id }) => {
        projects = projects.filter((p) => p.id !== id);
        return null;
      },
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    expect(r.host.textContent).toContain("Folder not found");
    await click(button(r.host, "Locate…"));
    expect(sent.filter((m) => m.cmd === "add_project" || m.cmd === "remove_project").map((m) => [m.cmd, m.args])).toEqual([
      ["add_project", { path: "/home/u/moved/demo" }],
      ["remove_project", { id: "p1" }],
    ]);
    expect(r.host.textContent).not.toContain("Folder not found");
    expect(r.host.textContent).toContain("/home/u/moved/demo");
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

  it("falls back to the in-page picker of the home folder where there is no system dialog", async () => {
    const listings: Record<string, unknown> = {
      "/home/u": {
        path: "/home/u",
        parent: null,
        home: "/home/u",
        entries: [
          { name: ".cache", path: "/home/u/.cache", directory: true },
          { name: "code", path: "/home/u/code", directory: true },
        ],
        truncated: false,
      },
      "/home/u/code": { path: "/home/u/code", parent: "/home/u", home: "/home/u", entries: [], truncated: false },
    };
    const sent = fakeBackEnd({
      list_projects: () => [],
      "plugin:dialog|open": () => {
        throw new Error("Dialogs are not available in browser mode.");
      },
      "plugin:dialog|browse": ({ path }) => listings[(path as string | undefined) ?? "/home/u"],
      add_project: ({ path }) => ({ ...demo, path }),
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    await click(button(r.host, "+ Add your first folder"));
    const picker = document.querySelector("[role=dialog]") as HTMLElement;
    expect(picker.querySelector("h2")?.textContent).toBe("Choose a project folder");
    // Hidden entries stay out of the way; folders open in place.
    expect(button(picker, ".cache/")).toBeUndefined();
    expect(sent.find((m) => m.cmd === "plugin:dialog|browse")?.args).toEqual({ directory: true });
    await click(button(picker, "code/"));
    expect(picker.querySelector("[aria-label='Current folder']")?.textContent).toBe("/home/u/code");
    expect((picker.querySelector("input.field") as HTMLInputElement).value).toBe("/home/u/code");
    await click(button(picker, "Choose folder"));
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(sent.find((m) => m.cmd === "add_project")?.args).toEqual({ path: "/home/u/code" });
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

  it("says so when the chosen folder is already in the list", async () => {
    fakeBackEnd({
      list_projects: () => [demo],
      "plugin:dialog|open": () => demo.path,
      add_project: () => demo,
    });
    const r = await renderAt(<ProjectsPage />);
    unmount = r.unmount;
    await click(button(r.host, "+ Add folder"));
    expect(r.host.querySelector("[role=status]")?.textContent).toBe(`demo is already in the list (${demo.path}).`);
    expect(r.host.querySelectorAll("tbody tr")).toHaveLength(1);
  });
});
