import { describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { bridgeCall } from "./harness";
import { startStandin } from "./standin";

// A 1 x 1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const json = (body: unknown, extra: Record<string, unknown> = {}) => ({
  status: 200,
  headers: [["Content-Type", "application/json"]],
  body_json: body,
  ...extra,
});

describe("images page", () => {
  const mv = useProgram();

  it("draws with a local server showing its progress, keeps the gallery, deletes, and cancels silently", async () => {
    const server = await startStandin({
      routes: [
        { method: "GET", path: "/sdapi/v1/sd-models", repeat: true, reply: json([{ title: "sd_xl_base_1.0.safetensors", model_name: "sd_xl_base_1.0" }]) },
        { method: "GET", path: "/sdapi/v1/progress", repeat: true, reply: json({ progress: 0.5, eta_relative: 2.3 }) },
        { method: "POST", path: "/sdapi/v1/txt2img", repeat: true, reply: json({ images: [PNG] }, { head_delay: 2.5 }) },
        { method: "POST", path: "/sdapi/v1/interrupt", repeat: true, reply: json({}) },
      ],
    });
    try {
      const page = await mv.page();
      await bridgeCall(page, "set_setting", {
        key: "providers",
        value: [{ id: "draw", name: "Draw Things", preset: "sdwebui", base_url: server.baseUrl, enabled: true }],
      });
      await page.getByRole("link", { name: "IMAGE STUDIO" }).click();
      await expect.poll(() => page.getByText("Nothing generated yet.").count()).toBe(1);
      await expect.poll(() => page.getByText("Runs on this computer. Your prompt and images stay here.").count()).toBe(1);

      await page.getByLabel("Prompt", { exact: true }).fill("a red fox in snow");
      await page.getByLabel("Images", { exact: true }).selectOption("2");
      await page.getByRole("button", { name: "▶ GENERATE ×2" }).click();
      await expect.poll(() => page.locator(".image-progress").textContent(), { timeout: 10_000 }).toBe("50% · about 3s left");
      await expect.poll(() => page.getByText("GALLERY (2)").count(), { timeout: 20_000 }).toBe(1);
      const sent = (await server.requests()).filter((r) => r.path === "/sdapi/v1/txt2img").map((r) => JSON.parse(r.body));
      expect(sent.map((b) => b.prompt)).toEqual(["a red fox in snow", "a red fox in snow"]);
      expect(sent[0].override_settings).toEqual({ sd_model_checkpoint: "sd_xl_base_1.0.safetensors" });

      // The viewer, then a delete from the gallery.
      await page.getByRole("button", { name: "a red fox in snow" }).first().click();
      await page.getByRole("dialog", { name: "Image" }).waitFor();
      expect(await page.getByRole("dialog", { name: "Image" }).textContent()).toContain("(on this computer)");
      await page.getByRole("button", { name: "CLOSE ✕" }).click();
      await page.getByRole("button", { name: "DELETE" }).first().click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
      await expect.poll(() => page.getByText("GALLERY (1)").count()).toBe(1);
      expect(((await bridgeCall(page, "list_images", { limit: 60 })) as unknown[]).length).toBe(1);

      // A generation that never ends, cancelled: the server is told to stop, nothing shows.
      await server.setScript({
        routes: [
          { method: "GET", path: "/sdapi/v1/sd-models", repeat: true, reply: json([{ title: "sd_xl_base_1.0.safetensors", model_name: "sd_xl_base_1.0" }]) },
          { method: "POST", path: "/sdapi/v1/txt2img", repeat: true, reply: { hang: true } },
          { method: "POST", path: "/sdapi/v1/interrupt", repeat: true, reply: json({}) },
        ],
      });
      await page.getByRole("button", { name: "▶ GENERATE ×2" }).click();
      await page.getByRole("button", { name: "CANCEL" }).click();
      await expect.poll(() => page.getByRole("button", { name: "CANCEL" }).count(), { timeout: 10_000 }).toBe(0);
      await expect.poll(async () => (await server.requests()).some((r) => r.path === "/sdapi/v1/interrupt")).toBe(true);
      expect(await page.locator(".error-line").count()).toBe(0);
      expect(await page.getByText("GALLERY (1)").count()).toBe(1);
      await page.close();
    } finally {
      await server.stop();
    }
  });
});
