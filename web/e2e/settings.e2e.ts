import { describe, expect, it } from "vitest";
import { eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";

describe("settings page", () => {
  const mv = useProgram();
  const value = (key: string) => sqlite(mv.folders.db, `SELECT value FROM settings WHERE key = '${key}'`);

  it("saves the form to the database and reads it back after a restart", async () => {
    let page = await mv.page();
    await page.getByRole("link", { name: "SETTINGS", exact: true }).click();
    const endpoint = page.getByLabel("ENDPOINT");
    await expect.poll(() => endpoint.inputValue()).toBe("http://127.0.0.1:11434");
    expect(await page.getByRole("button", { name: "SAVE SETTINGS" }).isDisabled()).toBe(true);

    await endpoint.fill("  http://127.0.0.1:9/// ");
    await page.getByLabel("CONTEXT SIZE (TOKENS)").fill("8192");
    await page.getByLabel("SYSTEM PROMPT").fill("Answer briefly.");
    await page.getByLabel("ACCESS").selectOption("auto");
    await page.getByLabel("MAX STEPS").fill("60");
    await expect.poll(() => page.locator(".save-status").textContent()).toBe("● unsaved changes");
    await page.getByRole("button", { name: "SAVE SETTINGS" }).click();
    await expect.poll(() => page.locator(".save-status").textContent()).toBe("SAVED");

    expect(value("endpoint")).toBe('"http://127.0.0.1:9"');
    expect(value("num_ctx")).toBe("8192");
    expect(value("system_prompt")).toBe('"Answer briefly."');
    expect(JSON.parse(value("agent_defaults"))).toEqual({ access: "auto", max_steps: 60 });
    expect(Number(value("temperature"))).toBe(0.7);

    // A switch writes at once.
    await page.getByRole("switch", { name: /RESUME INTERRUPTED RUNS ON LAUNCH/ }).click();
    await eventually(() => value("background_auto_resume"), (v) => v === "true", "the switch is stored");
    await page.close();

    await mv.restart();
    page = await mv.page();
    await page.getByRole("link", { name: "SETTINGS", exact: true }).click();
    await expect.poll(() => page.getByLabel("ENDPOINT").inputValue()).toBe("http://127.0.0.1:9");
    expect(await page.getByLabel("CONTEXT SIZE (TOKENS)").inputValue()).toBe("8192");
    expect(await page.getByLabel("SYSTEM PROMPT").inputValue()).toBe("Answer briefly.");
    expect(await page.getByLabel("ACCESS").inputValue()).toBe("auto");
    expect(await page.getByLabel("MAX STEPS").inputValue()).toBe("60");
    await expect.poll(() => page.getByRole("switch", { name: /RESUME INTERRUPTED RUNS ON LAUNCH/ }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("button", { name: "SAVE SETTINGS" }).isDisabled()).toBe(true);
    await page.close();
  });

  it("holds updates and support last, checks on request, and opens setup and feedback from there and from the sidebar", async () => {
    const page = await mv.page();
    // The update check would ask the real update host: the page's call is answered here instead.
    let checks = 0;
    await page.route("**/bridge/invoke", async (route) => {
      const call = route.request().postDataJSON() as { cmd?: string };
      if (call.cmd !== "update_check") return route.continue();
      checks += 1;
      await route.fulfill({
        contentType: "application/json",
        body: JSON.stringify({
          ok: true,
          value: { available: true, current: "0.2.8", version: "0.3.0", notes: "Faster flows.", pub_date: null, self_update: false, download_page: "https://example.invalid/vesk/" },
        }),
      });
    });
    await page.getByRole("link", { name: "SETTINGS", exact: true }).click();
    const titles = page.locator(".settings-panels > .panel > .frame-title");
    await expect.poll(() => titles.count()).toBeGreaterThan(5);
    const order = (await titles.allTextContents()).map((t) => t.replace(/[┤├]/g, "").trim());
    expect(order.slice(-3)).toEqual(["REMOTE · PHONE", "KEEPS WORKING IN THE BACKGROUND", "UPDATES + SUPPORT"]);
    expect(order.slice(0, 6)).toEqual(["OLLAMA", "PROVIDERS", "MODEL PRICES", "AUTOPILOT", "MODEL DEFAULTS", "AGENT DEFAULTS"]);

    const panel = page.getByRole("region", { name: /UPDATES \+ SUPPORT/ });
    expect(await panel.textContent()).toContain("nothing is sent automatically");
    expect(await panel.textContent()).toContain("feedback@morrowvane.app");
    await panel.getByRole("button", { name: "CHECK FOR UPDATES" }).click();
    await expect.poll(() => panel.textContent()).toContain("● v0.3.0 is available (you have v0.2.8)");
    expect(checks).toBe(1);
    expect(await panel.getByRole("button", { name: "OPEN DOWNLOAD PAGE ↗" }).count()).toBe(1);
    expect(await panel.textContent()).toContain("Faster flows.");
    expect(await panel.textContent()).toContain("This install (a Linux .deb) cannot update itself");
    // The card is left out on the settings page, which shows the same status.
    expect(await page.getByRole("region", { name: "Update", exact: true }).count()).toBe(0);

    await panel.getByRole("button", { name: "RUN FIRST-TIME SETUP AGAIN" }).click();
    const setup = page.getByRole("dialog", { name: "First-time setup" });
    await setup.waitFor();
    expect(await setup.textContent()).toContain("Re-run this any time from Settings.");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await panel.getByRole("button", { name: "✉ SEND FEEDBACK" }).click();
    const feedback = page.getByRole("dialog", { name: "Feedback" });
    await feedback.waitFor();
    await expect.poll(() => feedback.textContent(), { timeout: 20_000 }).toContain("Recent activity:");
    expect(await feedback.textContent()).toContain("Page: /settings");
    await feedback.getByRole("button", { name: "CLOSE" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    // The sidebar's card opens it on any page; elsewhere the update card shows.
    await page.getByRole("link", { name: "PROJECTS", exact: true }).click();
    await expect.poll(() => page.getByRole("region", { name: "Update", exact: true }).count()).toBe(1);
    const button = page.locator(".runtime-card").getByRole("button", { name: "✉ FEEDBACK" });
    expect(await button.getAttribute("title")).toBe("Send feedback or a bug report");
    await button.click();
    await page.getByRole("dialog", { name: "Feedback" }).waitFor();
    await expect.poll(() => page.getByRole("dialog", { name: "Feedback" }).textContent(), { timeout: 20_000 }).toContain("Page: /projects");
    await page.close();
  });
});
