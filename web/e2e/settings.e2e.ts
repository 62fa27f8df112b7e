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
});
