import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { CustomSprite } from "../../ascii/creatures";
import { modelStatus } from "../../client/stores";
import { fakeBackEnd } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { SpritesPage } from "./SpritesPage";
import { RETRY_LINE } from "./spriteLab";

let unmount = () => {};
afterEach(() => {
  unmount();
  localStorage.clear();
});

async function type(host: HTMLElement, label: string, text: string) {
  const field = host.querySelector(`[aria-label="${label}"]`) as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** A back end keeping sprites in a map, with the given chat answers in turn. */
function lab(answers: string[] = []) {
  const files = new Map<string, CustomSprite>();
  const sent = fakeBackEnd({
    studio_sprites_list: () => [...files.values()],
    studio_sprite_save: (a) => {
      const s = a.sprite as CustomSprite;
      files.set(s.id, s);
      return null;
    },
    studio_sprite_delete: (a) => {
      files.delete(a.id as string);
      return null;
    },
    list_all_models: () => [{ id: "qwen3.5:9b", label: "qwen3.5:9b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null }],
    chat_send: (a, emit) => {
      emit(a.onEvent, { type: "token", text: answers.shift() ?? "" });
      emit(a.onEvent, { type: "done", metrics: {} });
      return null;
    },
  });
  return { files, sent };
}

const saves = (sent: { cmd: string; args: Record<string, unknown> }[]) => sent.filter((m) => m.cmd === "studio_sprite_save").map((m) => (m.args.sprite as CustomSprite).id);

// Each test renders the whole page several times over: roomy limits for a loaded machine.
describe("sprite lab page", { timeout: 20_000 }, () => {
  it("saves under the name's slug and asks before overwriting another sprite of that slug", async () => {
    const { sent } = lab();
    const r = await renderAt(<SpritesPage />, "/sprites");
    unmount = r.unmount;
    expect(r.host.textContent).toContain("none yet. draw one, or start from a preset.");
    await type(r.host, "Sprite name", "My Fox!");
    await click(button(r.host, "[ SAVE ]"));
    await settle();
    expect(saves(sent)).toEqual(["my-fox"]);
    expect(r.host.textContent).toContain("saved as my-fox.json");
    expect(r.host.textContent).toContain("MY SPRITES · 1");
    expect(r.host.textContent).not.toContain("● unsaved");

    await click(button(r.host, "+ NEW"));
    await type(r.host, "Sprite name", "my fox");
    await click(button(r.host, "[ SAVE ]"));
    expect(r.host.querySelector("[role=alertdialog]")?.textContent).toContain('A sprite named "my-fox" already exists. Overwrite it?');
    expect(saves(sent)).toEqual(["my-fox"]);
    await click(button(r.host, "Overwrite"));
    await settle();
    expect(saves(sent)).toEqual(["my-fox", "my-fox"]);

    // A copy takes the first free number.
    await click(r.host.querySelector('[aria-label="Duplicate my fox"]'));
    await settle();
    expect(saves(sent)).toEqual(["my-fox", "my-fox", "my-fox-2"]);
  });

  it("asks about the unsaved edits of a loaded catalogue creature on NEW", async () => {
    lab();
    const r = await renderAt(<SpritesPage />, "/sprites");
    unmount = r.unmount;
    await click(button(r.host, "PRESET ▾"));
    await click([...r.host.querySelectorAll("[role=menuitem]")].find((b) => b.textContent?.includes("CAT")));
    expect((r.host.querySelector('[aria-label="Sprite name"]') as HTMLInputElement).value).toBe("cat copy");
    expect(r.host.textContent).toContain("● unsaved");
    await click(button(r.host, "+ NEW"));
    const dialog = r.host.querySelector("[role=alertdialog]");
    expect(dialog?.textContent).toContain('Save changes to "cat copy" first?');
    expect(dialog?.textContent).toContain("This sprite has unsaved edits. Discarding them can't be undone.");
    await click(button(r.host, "Keep editing"));
    expect((r.host.querySelector('[aria-label="Sprite name"]') as HTMLInputElement).value).toBe("cat copy");
    await click(button(r.host, "+ NEW"));
    await click(button(r.host, "Discard changes"));
    expect((r.host.querySelector('[aria-label="Sprite name"]') as HTMLInputElement).value).toBe("my creature");
    expect(r.host.textContent).not.toContain("● unsaved");
  });

  it("retries a drawing whose every pixel is filled, then loads the second answer", async () => {
    const full = JSON.stringify({ frames: [Array(12).fill("#".repeat(16))] });
    const good = "<think>hmm</think>```json\n" + JSON.stringify({ frames: [["################", "#..............#", ...Array(10).fill("................")]] }) + "\n```";
    const { sent } = lab([full, good]);
    modelStatus.patch({ choices: [] });
    const r = await renderAt(<SpritesPage />, "/sprites");
    unmount = r.unmount;
    await settle(30);
    expect((r.host.querySelector('[aria-label="Model that draws"]') as HTMLSelectElement).value).toBe("qwen3.5:9b");
    await click(r.host.querySelector('[aria-label="Decrease FRAMES"]'));
    await type(r.host, "What to draw", "a box");
    await click(button(r.host, "[ DRAW ]"));
    await settle(50);
    const asks = sent.filter((m) => m.cmd === "chat_send");
    expect(asks.length).toBe(2);
    const users = asks.map((m) => (m.args.messages as { content: string }[])[1]!.content);
    expect(users[0]).toBe("Subject: a box\nCanvas: 16 columns x 12 rows. Frames: 1.");
    expect(users[1]).toBe(`${users[0]}\n${RETRY_LINE}`);
    expect(asks[0]!.args.chatId).toMatch(/^sprite-/);
    expect(asks[0]!.args.options).toEqual({ temperature: 0.7, num_ctx: 8192, think: false });
    expect(r.host.textContent).toContain("drew 1 frame: edit, then SAVE");
    expect((r.host.querySelector('[aria-label="Sprite name"]') as HTMLInputElement).value).toBe("a box");
    expect(r.host.querySelector('[aria-label="Frame 1"] pre')?.textContent?.split("\n")[0]).toBe("█▀▀▀▀▀▀▀▀▀▀▀▀▀▀█");
    expect(r.host.querySelector("details pre")?.textContent).toBe(`${full}\n\n--- RETRY ---\n${good}`);
  });

  it("paints on press, writes typed characters from the cursor, and undoes one step at a time", async () => {
    lab();
    const r = await renderAt(<SpritesPage />, "/sprites");
    unmount = r.unmount;
    const canvas = r.host.querySelector("canvas")!;
    // 16 × 6 cells of 20 × 28 pixels.
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 320, height: 168, x: 0, y: 0, right: 320, bottom: 168, toJSON: () => ({}) }) as DOMRect;
    const row = (n: number) => r.host.querySelector('[aria-label="Frame 1"] pre')?.textContent?.split("\n")[n];
    const key = (init: KeyboardEventInit) => act(async () => void canvas.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init })));
    await act(async () => void canvas.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, clientX: 70, clientY: 70 })));
    expect(row(2)).toBe("   #" + " ".repeat(12));
    await key({ key: "o" });
    await key({ key: "k" });
    expect(row(2)).toBe("   ok" + " ".repeat(11));
    await key({ key: "z", ctrlKey: true });
    expect(row(2)).toBe("   o" + " ".repeat(12));
    await key({ key: "ArrowLeft" });
    await key({ key: "ArrowLeft" });
    await key({ key: "Backspace" });
    expect(row(2)).toBe("   " + " ".repeat(13));
    await click(button(r.host, "UNDO"));
    await click(button(r.host, "UNDO"));
    expect(row(2)).toBe("   #" + " ".repeat(12));
    await click(button(r.host, "UNDO"));
    expect(row(2)).toBe(" ".repeat(16));
    expect(button(r.host, "UNDO")?.disabled).toBe(true);
  });
});
