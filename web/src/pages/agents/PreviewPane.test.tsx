import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AgentSession } from "../../client/agents";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { draggedWidth, framable, LATEST_EVERY_MS, pollLatestShot, PreviewPane, storedWidth, WIDTH_KEY, type Screenshot } from "./PreviewPane";

let unmount = () => {};
afterEach(() => {
  unmount();
  vi.useRealTimers();
  localStorage.clear();
});

const session = (state = "done"): AgentSession =>
  ({
    summary: { id: "r1", objective: "x", model: "m", project_path: "/home/u/shop", access: "ask", state, steps: 1, tool_calls: 0, started_at: "", harness: "wren", stage: "planned" },
    events: [],
    thread: null,
  }) as unknown as AgentSession;

// The pane, open on a page at this address, with a back end that answers what it asks.
async function openPaneOn(url: string) {
  const sent = fakeBackEnd({
    preview_has_chrome: () => true,
    preview_open: () => ({ entry: "index.html", url, signature: "s-1", dev_script: null }),
    "plugin:opener|open_url": () => null,
    preview_stop: () => null,
  });
  const r = await renderAt(<PreviewPane s={session()} open={true} onOpen={() => {}} onClose={() => {}} />);
  unmount = r.unmount;
  await settle(50);
  return { sent, r };
}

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

  it("keeps its width within 280 to 1400 px", () => {
    const stored: [string | null, number][] = [
      [null, 400],
      ["", 400],
      ["640", 640],
      ["280", 280],
      ["1400", 1400],
      ["279", 400],
      ["1401", 400],
      ["640.5", 400],
      ["-500", 400],
      ["wide", 400],
    ];
    for (const [text, width] of stored) expect([text, storedWidth(text)]).toEqual([text, width]);
    // The handle is on the pane's left edge: dragging left widens, and the bounds hold.
    const drags: [number, number, number, number][] = [
      [400, 500, 400, 500],
      [400, 500, 600, 300],
      [400, 500, 1000, 280],
      [400, 500, -2000, 1400],
    ];
    for (const [start, from, to, width] of drags) expect([from, to, draggedWidth(start, from, to)]).toEqual([from, to, width]);
  });

  it("resizes by its handle, shows device widths and opens the page in the browser", async () => {
    localStorage.setItem(WIDTH_KEY, "500");
    const { sent, r } = await openPaneOn("http://127.0.0.1:4321/tok/index.html");
    const pane = r.host.querySelector<HTMLElement>(".ag-preview");
    const handle = r.host.querySelector<HTMLElement>('[role="separator"]');
    expect(pane?.style.width).toBe("500px");

    await act(async () => {
      handle?.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, clientX: 800 }) as PointerEvent);
      window.dispatchEvent(new MouseEvent("pointermove", { clientX: 700 }));
    });
    expect(pane?.style.width).toBe("600px");
    expect(localStorage.getItem(WIDTH_KEY)).toBe("500"); // written when the drag ends
    await act(async () => {
      window.dispatchEvent(new MouseEvent("pointermove", { clientX: -5000 }));
      window.dispatchEvent(new MouseEvent("pointerup", {}));
    });
    expect(pane?.style.width).toBe("1400px");
    expect(localStorage.getItem(WIDTH_KEY)).toBe("1400");
    // After the drag, moving the pointer changes nothing.
    await act(async () => {
      window.dispatchEvent(new MouseEvent("pointermove", { clientX: 2000 }));
    });
    expect(pane?.style.width).toBe("1400px");

    const frame = () => r.host.querySelector<HTMLIFrameElement>("iframe");
    expect(frame()?.style.width).toBe("100%");
    for (const [label, width] of [
      ["TABLET", "768px"],
      ["PHONE", "390px"],
      ["DESKTOP", "100%"],
    ]) {
      await click(button(r.host, label as string));
      expect([label, frame()?.style.width]).toEqual([label, width]);
    }

    await click(button(r.host, "↗ BROWSER"));
    expect(sent.filter((m) => m.cmd === "plugin:opener|open_url").map((m) => m.args)).toEqual([{ url: "http://127.0.0.1:4321/tok/index.html" }]);
  });

  it("keeps ↗ BROWSER off for an address that is not a local page", async () => {
    const { sent, r } = await openPaneOn("https://example.com/");
    expect(button(r.host, "↗ BROWSER")?.disabled).toBe(true);
    await click(button(r.host, "↗ BROWSER"));
    expect(sent.some((m) => m.cmd === "plugin:opener|open_url")).toBe(false);
  });
});

describe("the result card's latest screenshot", () => {
  const shot: Screenshot = { path: "/d/previews/r1/1.png", data_url: "data:image/png;base64,AA==", taken_at: 1, console: [] };
  const flush = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const run = async (answers: (Screenshot | null)[], steps: number, hiddenFrom = Infinity) => {
    vi.useFakeTimers();
    let asked = 0;
    const got: Screenshot[] = [];
    const stop = pollLatestShot(
      async () => answers[asked++] ?? null,
      (s) => got.push(s),
    );
    await flush();
    for (let i = 1; i <= steps; i++) {
      if (i === hiddenFrom) Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      vi.advanceTimersByTime(LATEST_EVERY_MS);
      await flush();
    }
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
    return { asked, got, stop };
  };

  it("asks until a shot comes, ten times at most, and not while the page is hidden", async () => {
    const cases: { name: string; answers: (Screenshot | null)[]; steps: number; hiddenFrom?: number; asked: number; shots: number }[] = [
      { name: "a shot on the fourth try", answers: [null, null, null, shot], steps: 20, asked: 4, shots: 1 },
      { name: "a shot at once", answers: [shot], steps: 20, asked: 1, shots: 1 },
      { name: "never a shot", answers: [], steps: 30, asked: 10, shots: 0 },
      { name: "hidden after two tries", answers: [], steps: 30, hiddenFrom: 2, asked: 2, shots: 0 },
    ];
    for (const c of cases) {
      const r = await run(c.answers, c.steps, c.hiddenFrom);
      r.stop();
      expect([c.name, r.asked, r.got.length]).toEqual([c.name, c.asked, c.shots]);
    }
  });

  it("asks no more once stopped", async () => {
    const r = await run([], 2);
    expect(r.asked).toBe(3);
    r.stop();
    vi.advanceTimersByTime(LATEST_EVERY_MS * 20);
    await flush();
    expect(r.asked).toBe(3);
  });
});
