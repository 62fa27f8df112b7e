import { mkdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { eventually, postedCall, sqlite } from "./harness";
import { useProgram } from "./fixture";

type DesktopWindow = Window & {
  webkit?: { messageHandlers?: { mv?: { postMessage: (text: string) => void } } };
  __mvBridge?: { receive: (m: unknown) => void };
};

describe("browser mode", () => {
  const mv = useProgram();

  it("gives the page the desktop bridge, and what the page writes through it is stored", async () => {
    const page = await mv.page();
    // The key moved into the tab's sessionStorage and out of the address; no cookie holds it.
    expect(page.url()).not.toContain("key=");
    const key = new URL(mv.program.url).searchParams.get("key") as string;
    expect(await page.evaluate(() => sessionStorage.getItem("mv.key"))).toBe(key);
    expect(await page.context().cookies()).toEqual([]);
    expect(
      await page.evaluate(() => {
        const w = window as DesktopWindow;
        return [typeof w.webkit?.messageHandlers?.mv?.postMessage, typeof w.__mvBridge?.receive];
      }),
    ).toEqual(["function", "function"]);

    // A call posted the way the native window takes it, answered through window.__mvBridge.
    const reply = await postedCall(page, 900001, "set_setting", { key: "e2e_probe", value: { written: "by the page" } });
    expect(reply).toEqual({ kind: "reply", id: 900001, ok: true, value: null });
    await eventually(
      () => sqlite(mv.folders.db, "SELECT value FROM settings WHERE key = 'e2e_probe'"),
      (v) => v === '{"written":"by the page"}',
      "the setting is in morrowvane.sqlite",
    );

    // The page's client layer reads it back in desktop mode.
    await page.getByRole("link", { name: "SETTINGS", exact: true }).click();
    await expect.poll(() => page.getByLabel("ENDPOINT").inputValue()).toBe("http://127.0.0.1:11434");

    // A browser without the key gets the stored page, which holds no secret, and nothing else.
    const browser = page.context().browser();
    const stranger = await browser!.newContext();
    const other = await stranger.newPage();
    const answer = await other.goto(mv.program.url.replace(/\?key=.*$/, ""));
    expect(answer?.status()).toBe(200);
    expect(await postedCall(other, 900003, "get_setting", { key: "e2e_probe" })).toEqual({
      kind: "reply",
      id: 900003,
      ok: false,
      error: "This tab has no key. Open the address Morrowvane printed when it started.",
    });
    const status = await other.evaluate(async () => (await fetch("/bridge/invoke", { method: "POST", body: '{"cmd":"get_setting","args":{"key":"e2e_probe"}}' })).status);
    expect(status).toBe(401);
    await stranger.close();
    await page.close();
  });

  it("picks a project folder with its own picker of the home folder", async () => {
    mkdirSync(join(mv.folders.home, "work", "demo-app"), { recursive: true });
    mkdirSync(join(mv.folders.root, "elsewhere"), { recursive: true });
    symlinkSync(join(mv.folders.root, "elsewhere"), join(mv.folders.home, "work", "way-out"));
    const page = await mv.page();
    await page.getByRole("link", { name: "PROJECTS", exact: true }).click();
    await page.getByRole("button", { name: "+ Add your first folder" }).click();
    const picker = page.getByRole("dialog", { name: "Choose a project folder" });
    await picker.getByRole("button", { name: "work/" }).click();
    await picker.getByRole("button", { name: "demo-app/" }).waitFor();
    // A link that leads out of the home folder is not offered.
    expect(await picker.getByRole("button", { name: "way-out/" }).count()).toBe(0);
    await picker.getByRole("button", { name: "demo-app/" }).click();
    await expect.poll(() => picker.getByLabel("FOLDER PATH").inputValue()).toMatch(/\/work\/demo-app$/);
    await picker.getByRole("button", { name: "Choose folder" }).click();
    const row = page.locator("table tbody tr");
    await expect.poll(() => row.count()).toBe(1);
    expect(await row.first().textContent()).toContain("demo-app");
    await page.close();
  });
});
