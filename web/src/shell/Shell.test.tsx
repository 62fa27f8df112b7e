import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { routes } from "../App";
import { useTransportForTests } from "../client/index";
import { PhoneApi } from "../client/phone";
import { fakeBackEnd } from "../testing/fakeBackEnd";
import { PATHS } from "./nav";
import { resetSidebarForTests } from "./sidebarState";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

async function render(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  await act(async () => {
    root.render(<RouterProvider router={router} />);
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 20));
  });
  return router;
}

beforeEach(() => {
  localStorage.clear();
  resetSidebarForTests();
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the shell", () => {
  it("sends a phone that opens /settings to /remote, drawn without the frame", async () => {
    useTransportForTests({ phone: new PhoneApi(async () => new Response("{}")) });
    const router = await render("/settings");
    expect(router.state.location.pathname).toBe("/remote");
    expect(host.querySelector("nav")).toBeNull();
    expect(document.title).toBe("Morrowvane Remote");
  });

  it("names the pairing page for the phone, over the shell's own title", async () => {
    useTransportForTests({ phone: new PhoneApi(async () => new Response("{}")) });
    await render("/pair");
    expect(document.title).toBe("Pair · Morrowvane Remote");
  });

  it("draws the frame on the desktop and follows the stored sidebar and Ctrl+N", async () => {
    fakeBackEnd({
      get_setting: ({ key }) =>
        key === "sidebar" ? { order: ["/projects", "/bogus", ...PATHS], hidden: ["/chat", "/settings"] } : null,
      set_setting: () => null,
      hardware_snapshot: () => {
        throw new Error("no sampler");
      },
    });
    const router = await render("/settings");
    expect(host.querySelector("nav[aria-label='Pages']")).not.toBeNull();
    const names = [...host.querySelectorAll("nav ol.nav-list .nav-name")].map((n) => n.textContent);
    expect(names).toHaveLength(20);
    expect(names[0]).toBe("PROJECTS");
    expect(names).not.toContain("CHAT");
    expect(names).toContain("SETTINGS");
    // The setting was adopted and copied to local storage.
    expect(JSON.parse(localStorage.getItem("mv.sidebar") ?? "{}").order[0]).toBe("/projects");
    expect(document.title).toBe("Morrowvane Vesk Edition · SETTINGS");
    expect(host.querySelector(".runtime-card")?.textContent).toContain("OLLAMA OFFLINE");

    const press = (init: KeyboardEventInit) => {
      const ev = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      act(() => {
        window.dispatchEvent(ev);
      });
      return ev;
    };
    expect(press({ key: "1", ctrlKey: true }).defaultPrevented).toBe(true);
    expect(router.state.location.pathname).toBe("/projects");
    const shifted = press({ key: "2", ctrlKey: true, shiftKey: true });
    expect(shifted.defaultPrevented).toBe(false);
    expect(router.state.location.pathname).toBe("/projects");
  });

  it("shows the saving banner on a page opened while saving fails", async () => {
    const text = "Saving failed: the disk holding /d is full. Free some space there.";
    fakeBackEnd({ get_setting: () => null, saving_status: () => ({ failing: true, text }) });
    await render("/settings");
    const banner = host.querySelector(".saving-banner[role='alert']");
    expect(banner?.textContent).toContain(text);
  });
});
