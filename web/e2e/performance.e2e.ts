import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";

describe("performance page", () => {
  const mv = useProgram();

  it("shows the machine live, and DEGRADED while the local runtime cannot be reached", async () => {
    const page = await mv.page();
    await page.goto(new URL(mv.program.url).origin + "/performance");
    await expect.poll(() => page.locator(".perf-strip").textContent()).toContain("DEGRADED");
    expect(await page.locator(".perf-strip").textContent()).toContain("ollama offline");
    await expect.poll(() => page.locator(".perf-core").count()).toBeGreaterThan(0);
    await expect.poll(() => page.locator(".perf-facts").textContent()).toContain("OLLAMA");
    expect(await page.locator(".perf-facts").textContent()).toContain("offline");
    await page.close();
  });
});
