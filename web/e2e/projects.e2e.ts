import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";

describe("projects page", () => {
  const mv = useProgram();

  it("adds a folder through the path field, lists it and removes it after asking", async () => {
    const folder = join(mv.folders.home, "work", "demo-app");
    mkdirSync(folder, { recursive: true });
    const page = await mv.page();
    await page.getByRole("link", { name: "PROJECTS", exact: true }).click();
    await expect.poll(() => page.getByText("no project folders").count()).toBe(1);

    // Cancelling the picker changes nothing and shows no error.
    await page.getByRole("button", { name: "+ Add folder" }).click();
    await page.getByRole("dialog", { name: "Choose a project folder" }).waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await page.getByRole("alert").count()).toBe(0);

    await page.getByRole("button", { name: "+ Add your first folder" }).click();
    await page.getByLabel("FOLDER PATH").fill(folder);
    await page.getByRole("button", { name: "Choose folder" }).click();
    const row = page.locator("table tbody tr");
    await expect.poll(() => row.count()).toBe(1);
    await expect.poll(() => row.first().textContent()).toContain("demo-app");
    expect(await row.first().textContent()).toContain(folder);
    expect(await row.first().textContent()).toContain("just now");
    await expect.poll(() => page.locator(".frame-title").first().textContent()).toContain("PROJECTS · 1");

    // A folder that does not exist is refused with the back end's own words.
    await page.getByRole("button", { name: "+ Add folder" }).click();
    await page.getByLabel("FOLDER PATH").fill(join(folder, "missing"));
    await page.getByRole("button", { name: "Choose folder" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toMatch(/^Could not add the folder: .+/);
    expect(await row.count()).toBe(1);

    // Remove asks first, naming the project; "Keep it" keeps it.
    await page.getByRole("button", { name: "Remove demo-app" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Remove demo-app?" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("Your files are not deleted.");
    await dialog.getByRole("button", { name: "Keep it" }).click();
    expect(await row.count()).toBe(1);

    await page.getByRole("button", { name: "Remove demo-app" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove demo-app" }).click();
    await expect.poll(() => row.count()).toBe(0);
    await expect.poll(() => page.getByText("no project folders").count()).toBe(1);
    await page.close();
  });
});
