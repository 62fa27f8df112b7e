import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { AgentSession } from "../../client/agents";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { framable, PreviewPane } from "./PreviewPane";

let unmount = () => {};
afterEach(() => unmount());

const session = (state = "done"): AgentSession =>
  ({
    summary: { id: "r1", objective: "x", model: "m", project_path: "/home/u/shop", access: "ask", state, steps: 1, tool_calls: 0, started_at: "", harness: "wren", stage: "planned" },
    events: [],
    thread: null,
  }) as unknown as AgentSession;

describe("the preview pane", () => {
  it("frames only local pages that are not the app", () => {
    expect(framable("http://127.0.0.1:5000/t/index.html", "http://127.0.0.1:9999")).toBe(true);
    expect(framable("http://localhost:5173/", "http://127.0.0.1:9999")).toBe(true);
    expect(framable("http://127.0.0.1:9999/", "http://127.0.0.1:9999")).toBe(false);
    expect(framable("https://example.com/", "http://127.0.0.1:9999")).toBe(false);
    expect(framable("javascript:alert(1)", "http://127.0.0.1:9999")).toBe(false);
    expect(framable("file:///etc/passwd", "http://127.0.0.1:9999")).toBe(false);
  });

  it("opens the run's page, shoots it, and runs the dev server after its dialog", async () => {
    let running = false;
    const sent = fakeBackEnd({
      preview_has_chrome: () => true,
      preview_open: () => ({ entry: "index.html", url: "http://127.0.0.1:4321/tok/index.html", signature: "s-1", dev_script: "dev" }),
      preview_screenshot: () => ({ path: "/d/previews/r1/1.png", data_url: "data:image/png;base64,AA==", taken_at: 1, console: ["hello"] }),
      preview_dev_plan: () => ({
        script: "dev",
        command: "npm run dev",
        lines: ["npm run dev", "dev: vite"],
        npmrc: ["registry=https://(hidden)@example.com/"],
        warnings: ["This project's .npmrc points npm at a different package source."],
        hash: "h1",
      }),
      preview_dev_start: () => {
        running = true;
        return { running: true, command: "npm run dev", url: null, lines: ["$ npm run dev"], next: 1, exit_code: null, exited: false };
      },
      preview_dev_status: () => ({ running, command: "npm run dev", url: null, lines: running ? ["ready"] : ["[stopped]"], next: 2, exit_code: null, exited: !running }),
      preview_dev_stop: () => {
        running = false;
        return null;
      },
      preview_stop: () => null,
    });
    const r = await renderAt(<PreviewPane s={session()} open={true} onOpen={() => {}} onClose={() => {}} />);
    unmount = r.unmount;
    await settle(50);
    const frame = r.host.querySelector("iframe");
    expect(frame?.getAttribute("src")).toBe("http://127.0.0.1:4321/tok/index.html");
    expect(frame?.getAttribute("sandbox")).toBe("allow-scripts allow-forms allow-pointer-lock allow-modals");

    await click(button(r.host, "◉ SHOT"));
    await settle(30);
    expect(r.host.textContent).toContain("Saved a screenshot · 1 console line");
    expect(r.host.textContent).toContain("› hello");

    await click(button(r.host, "▶ RUN DEV SERVER"));
    await settle(30);
    expect(document.body.textContent).toContain("Run npm run dev in shop?");
    expect(document.body.textContent).toContain("registry=https://(hidden)@example.com/");
    await click(button(document.body, "Run it"));
    await settle(50);
    const start = sent.find((m) => m.cmd === "preview_dev_start");
    expect(start?.args).toEqual({ projectPath: "/home/u/shop", shownHash: "h1" });
    expect(r.host.textContent).toContain("CONSOLE · npm run dev");

    await click(button(r.host, "■ STOP"));
    await settle(30);
    expect(sent.some((m) => m.cmd === "preview_dev_stop")).toBe(true);
    expect(r.host.textContent).toContain("stopped");
    await act(async () => {});
  });
});
