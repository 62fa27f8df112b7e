import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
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

const SD_MODELS = { method: "GET", path: "/sdapi/v1/sd-models", repeat: true, reply: json([{ title: "sd_xl_base_1.0.safetensors", model_name: "sd_xl_base_1.0" }]) };

async function useLocalServer(page: Page, baseUrl: string) {
  await bridgeCall(page, "set_setting", {
    key: "providers",
    value: [{ id: "draw", name: "Draw Things", preset: "sdwebui", base_url: baseUrl, enabled: true }],
  });
}

/** Clicks the sprite lab's grid cell at row r, column c (of a grid w columns by h rows). */
async function clickCell(page: Page, r: number, c: number, w: number, h: number, button: "left" | "right" = "left") {
  const box = (await page.getByRole("img", { name: "Sprite grid" }).boundingBox())!;
  await page.mouse.click(box.x + ((c + 0.5) * box.width) / w, box.y + ((r + 0.5) * box.height) / h, { button });
}

const frameText = (page: Page, n: number) => page.getByRole("button", { name: `Frame ${n}`, exact: true }).locator("pre").textContent();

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

  it("takes input pictures from the in-page picker and from a browser drop, and edits with the dropped one", async () => {
    const server = await startStandin({
      routes: [
        SD_MODELS,
        { method: "GET", path: "/sdapi/v1/options", repeat: true, reply: json({ width: 512, height: 512 }) },
        { method: "POST", path: "/sdapi/v1/img2img", repeat: true, reply: json({ images: [PNG] }) },
      ],
    });
    try {
      mkdirSync(join(mv.folders.home, "pics"), { recursive: true });
      writeFileSync(join(mv.folders.home, "pics", "cat.png"), Buffer.from(PNG, "base64"));
      writeFileSync(join(mv.folders.home, "pics", "notes.txt"), "not a picture");
      const page = await mv.page();
      await useLocalServer(page, server.baseUrl);
      await page.getByRole("link", { name: "IMAGE STUDIO" }).click();
      await page.getByRole("button", { name: "choose files" }).click();
      const picker = page.getByRole("dialog", { name: "Choose images to edit" });
      await picker.getByRole("button", { name: "pics/" }).click();
      await picker.getByRole("button", { name: "cat.png" }).click();
      await picker.getByRole("button", { name: "Choose file" }).click();
      await page.getByRole("button", { name: "Remove cat.png" }).waitFor();
      await expect.poll(() => page.locator(".image-input img").first().getAttribute("src")).toMatch(/^data:image\/png;base64,/);

      // The picker refuses what is not a picture, by its name.
      await page.getByRole("button", { name: "choose files" }).click();
      await picker.getByRole("button", { name: "pics/" }).click();
      await picker.getByRole("button", { name: "notes.txt" }).click();
      await picker.getByRole("button", { name: "Choose file" }).click();
      await expect.poll(() => page.locator(".error-line").textContent()).toBe("notes.txt is not a PNG, JPEG or WebP image.");
      await page.getByRole("button", { name: "Remove cat.png" }).click();

      // A browser drop gives bytes only: they travel as a data address and are sent to the server.
      await page.evaluate((b64) => {
        const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([bytes], "fox.png", { type: "image/png" }));
        const target = document.querySelector(".images-page")!;
        for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      }, PNG);
      await page.getByRole("button", { name: "Remove fox.png" }).waitFor();
      expect(await page.locator(".image-drop-overlay").count()).toBe(0);
      const before = ((await bridgeCall(page, "list_images", { limit: 60 })) as unknown[]).length;
      await page.getByLabel("Prompt", { exact: true }).fill("make it blue");
      await page.getByLabel("Images", { exact: true }).selectOption("1");
      await page.getByRole("button", { name: "▶ EDIT", exact: true }).click();
      await expect.poll(() => page.getByText(`GALLERY (${before + 1})`).count(), { timeout: 20_000 }).toBe(1);
      const edits = (await server.requests()).filter((r) => r.path === "/sdapi/v1/img2img").map((r) => JSON.parse(r.body));
      expect(edits.length).toBe(1);
      expect(edits[0].init_images.length).toBe(1);
      const stored = ((await bridgeCall(page, "list_images", { limit: 60 })) as { prompt: string; input_images: string[] }[]).find((i) => i.prompt === "make it blue");
      expect(stored!.input_images).toEqual(["data:image/png"]);
      await page.close();
    } finally {
      await server.stop();
    }
  });

  it("paints and saves a sprite in the sprite lab, finds it in the creature browser, and draws with claude", async () => {
    const page = await mv.page();
    await page.getByRole("link", { name: "SPRITE LAB" }).click();
    await page.getByText("none yet. draw one, or start from a preset.").waitFor();
    await page.getByLabel("Sprite name").fill("E2E Fox!");
    await clickCell(page, 0, 0, 16, 6);
    await clickCell(page, 0, 2, 16, 6);
    await page.getByRole("button", { name: "Brush @", exact: true }).click();
    await clickCell(page, 1, 1, 16, 6);
    await clickCell(page, 0, 2, 16, 6, "right");
    // A click paints and sets the cursor; typed characters are written from there.
    await clickCell(page, 2, 3, 16, 6);
    await page.keyboard.type("ok");
    await expect.poll(() => frameText(page, 1)).toBe(["#" + " ".repeat(15), " @" + " ".repeat(14), "   ok" + " ".repeat(11), ...Array(3).fill(" ".repeat(16))].join("\n"));
    await page.keyboard.press("Control+z");
    await expect.poll(async () => (await frameText(page, 1))?.split("\n")[2]).toBe("   o" + " ".repeat(12));
    await page.getByRole("button", { name: "Wider" }).click();
    await page.getByRole("button", { name: "[ SAVE ]" }).click();
    await page.getByText("saved as e2e-fox.json").waitFor();
    const file = JSON.parse(readFileSync(join(mv.folders.home, ".morrowvane", "sprites", "e2e-fox.json"), "utf8"));
    expect(file).toMatchObject({ id: "e2e-fox", name: "E2E Fox!", motion: "walker", facesRight: true });
    expect(file.anims.move).toEqual([["#" + " ".repeat(16), " @" + " ".repeat(15), "   o" + " ".repeat(13), ...Array(3).fill(" ".repeat(17))]]);
    await page.getByText("MY SPRITES · 1").waitFor();

    // The creature browser is the studio's gallery: the sprite is number 1001 on the YOURS shelf.
    await page.getByRole("button", { name: "BROWSE ALL ▸" }).click();
    const sheet = page.getByRole("dialog", { name: "CREATURES" });
    await sheet.getByRole("button", { name: /^YOURS/ }).click();
    await sheet.getByText("No. 1001 · YOURS").waitFor();
    expect(await sheet.locator(".gallery-card").count()).toBe(1);
    expect(await sheet.locator(".gallery-card .sprite-thumb").textContent()).toContain(" @");
    await sheet.getByRole("button", { name: /E2E FOX!/ }).first().click();
    await sheet.getByRole("button", { name: "DUPLICATE" }).click();
    await sheet.getByText("duplicated").waitFor();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByText("MY SPRITES · 2").waitFor();
    expect(existsSync(join(mv.folders.home, ".morrowvane", "sprites", "e2e-fox-2.json"))).toBe(true);
    await page.getByRole("button", { name: "Delete E2E Fox! 2" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("MY SPRITES · 1").waitFor();
    expect(existsSync(join(mv.folders.home, ".morrowvane", "sprites", "e2e-fox-2.json"))).toBe(false);

    // Drawing with the claude stand-in: an answer, then a draw stopped while claude hangs.
    const bin = join(mv.folders.home, ".local", "bin");
    const fake = join(mv.folders.home, ".fake-cli");
    mkdirSync(bin, { recursive: true });
    mkdirSync(fake, { recursive: true });
    if (!existsSync(join(bin, "claude"))) symlinkSync(resolve(fileURLToPath(new URL(".", import.meta.url)), "..", "..", "tests", "fakes", "cli", "claude"), join(bin, "claude"));
    const answer = JSON.stringify({ frames: [["  /\\  ", " (oo) ", "  ||  "]] });
    writeFileSync(join(fake, "claude.sh"), `printf '%s' '${answer}'\nexit 0\n`);
    await page.getByRole("button", { name: "+ NEW" }).click();
    await page.getByLabel("Model that draws").selectOption("claude-cli");
    await page.getByText("☁ Runs the claude CLI signed in on this computer").waitFor();
    await page.getByRole("button", { name: "ASCII LINES" }).click();
    await page.getByLabel("What to draw").fill("an owl");
    await page.getByRole("button", { name: "Decrease FRAMES" }).click();
    await page.getByRole("button", { name: "[ DRAW ]" }).click();
    await page.getByText("drew 1 frame: edit, then SAVE").waitFor({ timeout: 20_000 });
    expect(await page.getByLabel("Sprite name").inputValue()).toBe("an owl");
    expect((await frameText(page, 1))?.split("\n").slice(0, 3)).toEqual(["  /\\  " + " ".repeat(10), " (oo) " + " ".repeat(10), "  ||  " + " ".repeat(10)]);
    expect(readFileSync(join(fake, "claude.argv"), "utf8")).toContain("Subject: an owl");

    // A name already in use is asked about first: Cancel keeps the stored sprite, Overwrite
    // replaces it with the drawing.
    const stored = join(mv.folders.home, ".morrowvane", "sprites", "e2e-fox.json");
    await page.getByLabel("Sprite name").fill("E2E Fox!");
    await page.getByRole("button", { name: "[ SAVE ]" }).click();
    const clash = page.getByRole("alertdialog");
    await clash.getByText('A sprite named "e2e-fox" already exists. Overwrite it?').waitFor();
    await clash.getByRole("button", { name: "Cancel" }).click();
    expect(JSON.parse(readFileSync(stored, "utf8")).anims.move[0][1]).toBe(" @" + " ".repeat(15));
    await page.getByRole("button", { name: "[ SAVE ]" }).click();
    await clash.getByRole("button", { name: "Overwrite" }).click();
    await page.getByText("saved as e2e-fox.json").waitFor();
    expect(JSON.parse(readFileSync(stored, "utf8")).anims.move[0][1]).toBe(" (oo) " + " ".repeat(10));
    await page.getByText("MY SPRITES · 1").waitFor();

    writeFileSync(join(fake, "claude.sh"), "sleep 60\n");
    await page.getByRole("button", { name: "[ DRAW ]" }).click();
    await page.getByRole("button", { name: "STOP" }).click();
    await page.getByText("stopped").waitFor();
    const pid = Number(readFileSync(join(fake, "claude.pid"), "utf8"));
    await expect.poll(() => existsSync(`/proc/${pid}`), { timeout: 5_000 }).toBe(false);
    expect(await page.getByRole("button", { name: "[ DRAW ]" }).count()).toBe(1);
    await page.close();
  });
});
