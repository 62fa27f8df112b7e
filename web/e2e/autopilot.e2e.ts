import { describe, expect, it } from "vitest";
import { eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";

describe("autopilot settings", () => {
  const mv = useProgram();
  const value = (key: string) => sqlite(mv.folders.db, `SELECT value FROM settings WHERE key = '${key}'`);

  it("changes the active mode and a mode's rule, and shows the picks the back end gives", async () => {
    const address = new URL(mv.program.url);
    address.pathname = "/settings/autopilot";
    const url = address.toString();
    let page = await mv.page();
    await page.goto(url);
    await expect.poll(() => page.getByText("● ACTIVE MODE").count()).toBe(1);
    // Manual is active by default; with nothing installed nothing qualifies.
    await expect.poll(() => page.getByText("→ no model qualifies yet").count()).toBe(3);

    await page.getByRole("tab", { name: "BEST" }).click();
    await page.getByRole("button", { name: "USE BEST AS THE ACTIVE MODE" }).click();
    await eventually(() => value("autopilot_mode"), (v) => v === '"best"', "the active mode is stored");
    await page.getByRole("switch", { name: /REQUIRE TOOLS FOR CHAT/ }).click();
    await eventually(
      () => value("autopilot_mode_cfg"),
      (v) => v !== "" && JSON.parse(v).best?.require_tools_chat === true,
      "the rule is stored",
    );
    await page.close();

    page = await mv.page();
    await page.goto(url);
    await expect.poll(() => page.getByRole("tab", { name: /BEST/ }).textContent()).toContain("ACTIVE");
    await expect.poll(() => page.getByRole("switch", { name: /REQUIRE TOOLS FOR CHAT/ }).getAttribute("aria-checked")).toBe("true");
    await page.close();
  });
});
