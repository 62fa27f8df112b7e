import { describe, expect, it } from "vitest";
import { currentEntry, PATHS, windowTitle } from "./nav";
import { shortcutTarget } from "./shortcuts";
import { defaults, hide, hiddenPages, moveBy, moveTo, normalise, show, visiblePages } from "./sidebarState";

describe("normalising a stored page list", () => {
  it("drops unknown and repeated paths and never hides a locked page", () => {
    const s = normalise({
      order: ["/settings", "/nope", "/chat", "/settings", ...PATHS],
      hidden: ["/settings", "/", "/chat", "/chat", "/bogus", 7],
    });
    expect(s.order[0]).toBe("/settings");
    expect(s.order[1]).toBe("/chat");
    expect(s.order).toHaveLength(PATHS.length);
    expect(new Set(s.order).size).toBe(PATHS.length);
    expect(s.hidden).toEqual(["/chat"]);
  });

  it("puts pages a newer version added right after their default predecessor", () => {
    // A list saved before "/agents" and "/flows" existed, with the user's own order.
    const old = PATHS.filter((p) => p !== "/agents" && p !== "/flows");
    const reordered = ["/chat", "/", ...old.filter((p) => p !== "/" && p !== "/chat")];
    const s = normalise({ order: reordered, hidden: [] });
    expect(s.order.slice(0, 5)).toEqual(["/chat", "/agents", "/flows", "/", "/library"]);
  });

  it("falls back to the default order for anything that is not a list", () => {
    for (const v of [null, 3, "x", { order: "x" }, []]) expect(normalise(v)).toEqual(defaults());
  });
});

describe("moving, hiding and showing", () => {
  const base = hide(hide(defaults(), "/chat"), "/flows");

  it("moves within the visible list and keeps hidden pages at the end", () => {
    const s = moveTo(base, "/projects", 0);
    expect(visiblePages(s)[0]).toBe("/projects");
    expect(s.order.slice(-2)).toEqual(["/chat", "/flows"]);
    expect(moveTo(base, "/projects", 999).order.at(-3)).toBe("/projects");
  });

  it("does nothing for a hidden page or a move that lands in place", () => {
    expect(moveTo(base, "/chat", 0)).toBe(base);
    expect(moveBy(base, "/", -1)).toBe(base);
  });

  it("moves up and down by one", () => {
    const v = visiblePages(moveBy(base, "/agents", -1));
    expect(v.slice(0, 2)).toEqual(["/agents", "/"]);
  });

  it("hides only unlocked pages once, and shows a page after the last visible one", () => {
    expect(hide(base, "/settings")).toBe(base);
    expect(hide(base, "/chat")).toBe(base);
    const s = show(base, "/chat");
    expect(visiblePages(s).at(-1)).toBe("/chat");
    expect(hiddenPages(s)).toEqual(["/flows"]);
  });
});

describe("page shortcuts", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  const twelve = PATHS.slice(0, 12);
  const five = PATHS.slice(0, 5);

  it.each([
    ["Ctrl+9 with 12 pages", key("9", { ctrlKey: true }), twelve, PATHS[8]],
    ["Cmd+3", key("3", { metaKey: true }), twelve, "/agents"],
    ["Ctrl+7 with 5 pages", key("7", { ctrlKey: true }), five, null],
    ["Ctrl+Shift+1", key("1", { ctrlKey: true, shiftKey: true }), twelve, null],
    ["Ctrl+Alt+1", key("1", { ctrlKey: true, altKey: true }), twelve, null],
    ["Ctrl+0", key("0", { ctrlKey: true }), twelve, null],
    ["a bare digit", key("1"), twelve, null],
  ])("%s", (_n, e, visible, target) => {
    expect(shortcutTarget(e, visible)).toBe(target);
  });
});

describe("current entry", () => {
  it.each([
    ["/", "MISSION CONTROL"],
    ["/agents/run/7", "AGENTS"],
    ["/agents/", "AGENTS"],
    ["/agentsx", "MISSION CONTROL"],
    ["/quick", "MISSION CONTROL"],
  ])("%s is %s", (route, name) => {
    expect(currentEntry(route).name).toBe(name);
  });

  it.each([
    ["/projects", "Projects · Morrowvane"],
    ["/library", "Library · Morrowvane"],
    ["/ideas", "Idea Wren · Morrowvane"],
    ["/lab", "Model Lab · Morrowvane"],
    ["/mcp", "MCP Tools · Morrowvane"],
    ["/agents/run/7", "Agents · Morrowvane"],
    ["/studio", "Morrowvane Vesk Edition · ASCII STUDIO"],
    ["/", "Morrowvane Vesk Edition · MISSION CONTROL"],
    ["/remote/", "Morrowvane Remote"],
  ])("names the window of %s %s", (route, title) => {
    expect(windowTitle(route)).toBe(title);
  });
});
