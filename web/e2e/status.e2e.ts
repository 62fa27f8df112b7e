// What the runtime card says when the local runtime stops, and when the program itself stops
// under an open page (browser mode).

import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { bridgeCall } from "./harness";
import { startStandin, tags, version } from "./standin_models";

describe("runtime card", () => {
  const mv = useProgram();

  it("follows the runtime within moments, and says so when the program has stopped", async () => {
    const runtime = await startStandin("", [version("0.5.1"), tags([])]);
    const page = await mv.page();
    const head = page.locator(".runtime-card .rc-head");
    try {
      await bridgeCall(page, "set_setting", { key: "endpoint", value: runtime.url });
      await page.reload();
      await expect.poll(() => head.textContent(), { timeout: 30_000 }).toContain("OLLAMA ONLINE");
    } finally {
      await runtime.stop();
    }
    const stoppedAt = Date.now();
    await expect.poll(() => head.textContent(), { timeout: 10_000 }).toContain("OLLAMA OFFLINE");
    expect(Date.now() - stoppedAt).toBeLessThan(3_000);

    await mv.program.stop();
    await expect.poll(() => head.textContent(), { timeout: 10_000 }).toContain("Morrowvane has stopped");
    expect(await head.textContent()).not.toContain("OLLAMA");
    await page.close();
  });
});
