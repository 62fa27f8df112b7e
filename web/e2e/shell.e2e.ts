import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";

const rows = "nav[aria-label='Pages'] ol.nav-list > li";

describe("the frame", () => {
  const mv = useProgram();

  it("lists 21 pages, opens the third with Ctrl+3 and the fourth with Ctrl+4, and names the window", async () => {
    const page = await mv.page();
    await expect.poll(() => page.locator(rows).count()).toBe(21);
    await expect.poll(() => page.title()).toBe("Morrowvane Vesk Edition · MISSION CONTROL");
    await page.keyboard.press("Control+3");
    await expect.poll(() => new URL(page.url()).pathname).toBe("/agents");
    // The agents page has a title of its own.
    await expect.poll(() => page.title()).toBe("Agents · Morrowvane");
    await page.keyboard.press("Control+4");
    await expect.poll(() => new URL(page.url()).pathname).toBe("/flows");
    await expect.poll(() => page.title()).toBe("Flows · Morrowvane");
    // An address with no page still shows inside the frame.
    await page.goto(new URL("/no-such-page", page.url()).href);
    await expect.poll(() => page.locator(".page .coming").textContent()).toBe("There is no page at /no-such-page.");
    await page.close();
  });

  it("opened in browser mode, the phone's page says the phone server serves it", async () => {
    const page = await mv.page();
    await page.goto(new URL("/remote", mv.program.url).href.replace(/#.*$/, ""));
    await expect
      .poll(() => page.locator(".phone .hint").first().textContent())
      .toBe("This is the phone's page: the phone server serves it to your paired phones. The phone server is off: switch it on under Settings → REMOTE · PHONE.");
    expect(await page.locator("body").textContent()).not.toContain("not found");
    expect(await page.title()).toBe("Morrowvane Remote");
    await page.close();
  });

  it("writes a reorder to the sidebar setting and keeps it across reloads", async () => {
    const page = await mv.page();
    await page.getByRole("button", { name: "EDIT ✎" }).click();
    await page.getByRole("button", { name: "Move PROJECTS up" }).click();
    // The grip moves its row with Alt+↑ and keeps the focus.
    const grip = page.getByRole("button", { name: "Move PROJECTS", exact: true });
    await grip.focus();
    await page.keyboard.press("Alt+ArrowUp");
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.getAttribute("aria-label"))).toBe("Move PROJECTS");
    // Dragging a grip above the first row makes that page the first.
    const box = await page.getByRole("button", { name: "Move ACTIVITY", exact: true }).boundingBox();
    const top = await page.locator("li[data-path='/']").boundingBox();
    if (!box || !top) throw new Error("rows are not laid out");
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, top.y + 6, { steps: 8 });
    await page.mouse.move(box.x + box.width / 2, top.y + 2, { steps: 2 });
    await page.mouse.up();
    await page.getByRole("button", { name: "DONE ✓" }).click();

    const stored = await eventually(
      () => sqlite(mv.folders.db, "SELECT value FROM settings WHERE key = 'sidebar'"),
      (v) => v !== "" && (JSON.parse(v) as { order: string[] }).order[0] === "/activity",
      "the sidebar setting is written",
    );
    const order = (JSON.parse(stored) as { order: string[] }).order;
    // ACTIVITY went first, so the rest moved down by one.
    expect(order.slice(0, 2)).toEqual(["/activity", "/"]);
    expect(order.indexOf("/projects")).toBe(15);
    expect(order.indexOf("/lab")).toBe(16);
    expect(order.indexOf("/models")).toBe(17);

    const names = () => page.locator(`${rows} .nav-name`).allTextContents();
    await page.reload();
    await expect.poll(async () => (await names())[15]).toBe("PROJECTS");
    // The setting alone restores it, without the page's local copy.
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await expect.poll(async () => (await names())[15]).toBe("PROJECTS");
    await expect.poll(async () => (await names()).length).toBe(21);
    // Ctrl+N follows the user's order.
    await page.keyboard.press("Control+1");
    await expect.poll(() => new URL(page.url()).pathname).toBe("/activity");
    await page.close();
  });

  it("shows the local runtime offline when none answers", async () => {
    const page = await mv.page();
    // Point the runtime at a port where nothing listens, then re-check.
    await bridgeCall(page, "set_setting", { key: "endpoint", value: "http://127.0.0.1:9" });
    await page.getByRole("button", { name: "↻ REFRESH" }).click();
    const card = page.locator(".runtime-card");
    await expect.poll(() => card.textContent()).toContain("OLLAMA OFFLINE");
    await expect.poll(() => card.textContent()).toContain("0 models");
    const status = page.locator("footer.status-bar");
    await expect.poll(() => status.textContent()).toContain("OFFLINE");
    await expect.poll(() => status.textContent()).toContain("MODELS 0");
    await expect.poll(() => status.textContent()).toContain("AGENTS IDLE");
    await page.close();
  });
});
