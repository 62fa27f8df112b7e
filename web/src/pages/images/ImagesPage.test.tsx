import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ImageModel, ImageRecord } from "../../client/images";
import { fakeBackEnd, fakeEvent } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { ImagesPage } from "./ImagesPage";
import { addInputs, applyPrefs, cut, progressText, readDropped } from "./imagesModel";

let unmount = () => {};
afterEach(() => unmount());

const ratios = ["1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"];
const local: ImageModel = {
  id: "draw::default", model: "default", label: "Current model", provider_id: "draw", provider_name: "Draw Things",
  supports_edit: true, aspect_ratios: ratios, local: true,
};
const cloud: ImageModel = {
  id: "oa::gpt-image-2.5-flare", model: "gpt-image-2.5-flare", label: "GPT Image 2.5 Flare", provider_id: "oa",
  provider_name: "OpenAI", supports_edit: true, aspect_ratios: ["1:1", "3:2", "2:3"], local: false,
};
const record = (id: string, prompt: string): ImageRecord => ({
  id, path: `/d/images/2026-05/${id}.png`, prompt, model: "default", provider_id: "local", provider_name: "Draw Things",
  created_at: "2026-05-01T10:00:00.000Z", aspect_ratio: null, input_images: [], text_reply: null,
});

async function typePrompt(host: HTMLElement, text: string) {
  const area = host.querySelector("[aria-label=Prompt]") as HTMLTextAreaElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(area, text);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("images page", () => {
  it("shows the setup panel without models and checks again", async () => {
    let models: ImageModel[] = [];
    const sent = fakeBackEnd({
      image_models: () => models,
      local_image_status: () => [{ provider_id: "draw", provider_name: "Draw Things", base_url: "http://127.0.0.1:7860", ok: false, model_count: 0, error: "Draw Things isn't running at http://127.0.0.1:7860." }],
      list_images: () => [],
      get_setting: () => null,
    });
    const r = await renderAt(<ImagesPage />);
    unmount = r.unmount;
    await settle(30);
    expect(r.host.textContent).toContain("LOCAL IMAGE SERVER NOT RUNNING");
    expect(r.host.textContent).toContain("Draw Things isn't running at http://127.0.0.1:7860.");
    models = [local];
    await click(button(r.host, "CHECK AGAIN"));
    await settle(30);
    expect(sent.filter((m) => m.cmd === "image_models").length).toBe(2);
    expect(r.host.textContent).toContain("COMPOSE");
  });

  it("generates two local images with progress, then deletes one from the gallery", async () => {
    let finish: (v: ImageRecord[]) => void = () => {};
    const sent = fakeBackEnd({
      image_models: () => [local, cloud],
      local_image_status: () => [],
      list_images: () => [record("old", "an old harbour")],
      get_setting: () => ({ model: "draw::default", ratio: "4:5", count: 2 }),
      set_setting: () => null,
      image_data_url: () => "data:image/png;base64,AAAA",
      local_image_progress: () => ({ progress: 0.5, eta_secs: 2.3 }),
      generate_image: () => new Promise<ImageRecord[]>((res) => (finish = res)),
      delete_image: () => null,
    });
    const r = await renderAt(<ImagesPage />);
    unmount = r.unmount;
    await settle(30);
    expect(r.host.textContent).toContain("GALLERY (1)");
    expect(r.host.textContent).toContain("Runs on this computer. Your prompt and images stay here.");
    await typePrompt(r.host, "  a red fox in snow ");
    await click(button(r.host, "▶ GENERATE ×2"));
    expect(sent.find((m) => m.cmd === "generate_image")?.args).toEqual({
      req: { provider_id: "draw", model: "default", prompt: "a red fox in snow", aspect_ratio: "4:5", count: 2, input_images: null, steps: null, seed: null, negative_prompt: null },
    });
    expect(sent.find((m) => m.cmd === "set_setting")?.args).toEqual({ key: "image_prefs", value: { model: "draw::default", ratio: "4:5", count: 2 } });
    await settle(1150);
    expect(r.host.querySelector("[role=status]")?.textContent).toBe("50% · about 3s left");
    expect(button(r.host, "CANCEL")).toBeTruthy();
    await act(async () => finish([record("n1", "a red fox in snow"), record("n2", "a red fox in snow")]));
    await settle(30);
    expect(r.host.textContent).toContain("GALLERY (3)");
    expect(button(r.host, "CANCEL")).toBeFalsy();

    const deletes = [...r.host.querySelectorAll("button")].filter((b) => b.textContent === "DELETE");
    await click(deletes.at(-1));
    expect(r.host.textContent).toContain("Delete “an old harbour”?");
    await click(button(r.host, "Delete"));
    await settle(30);
    expect(sent.find((m) => m.cmd === "delete_image")?.args).toEqual({ id: "old" });
    expect(r.host.textContent).toContain("GALLERY (2)");
  });

  it("a cancelled generation shows no error and no results; other failures show", async () => {
    let answer = "Cancelled.";
    fakeBackEnd({
      image_models: () => [cloud],
      local_image_status: () => [],
      list_images: () => [],
      get_setting: () => ({ model: "gone", ratio: "21:9", count: 9 }),
      set_setting: () => null,
      generate_image: () => {
        throw new Error(answer);
      },
    });
    const r = await renderAt(<ImagesPage />);
    unmount = r.unmount;
    await settle(30);
    expect(r.host.textContent).toContain("☁ Your prompt and any input images are sent to OpenAI.");
    await typePrompt(r.host, "x");
    await click(button(r.host, "▶ GENERATE ×4"));
    await settle(30);
    expect(r.host.querySelector(".error-line")).toBeNull();
    expect(r.host.textContent).toContain("Your new images appear here");
    answer = "OpenAI rejected the API key (HTTP 401). Check it in Settings > Providers.";
    await click(button(r.host, "▶ GENERATE ×4"));
    await settle(30);
    expect(r.host.querySelector(".error-line")?.textContent).toBe(answer);
  });
});

describe("input pictures", () => {
  it("uses a gallery picture as input and edits it", async () => {
    const sent = fakeBackEnd({
      image_models: () => [cloud],
      local_image_status: () => [],
      list_images: () => [record("old", "an old harbour")],
      get_setting: () => null,
      set_setting: () => null,
      image_data_url: () => "data:image/png;base64,AAAA",
      generate_image: () => [record("new", "add a boat")],
    });
    const r = await renderAt(<ImagesPage />);
    unmount = r.unmount;
    await settle(30);
    await click(button(r.host, "USE AS INPUT"));
    await settle(30);
    expect(r.host.querySelector("[aria-label='Remove old.png']")).toBeTruthy();
    expect((r.host.querySelector("[aria-label=Prompt]") as HTMLTextAreaElement).placeholder).toBe("Describe the change to make to your image(s)…");
    await typePrompt(r.host, "add a boat");
    await click(button(r.host, "▶ EDIT"));
    await settle(30);
    expect((sent.find((m) => m.cmd === "generate_image")?.args.req as { input_images: string[] }).input_images).toEqual(["/d/images/2026-05/old.png"]);
  });

  it("adds files dropped on the window, with the overlay while they hover", async () => {
    const sent = fakeBackEnd(
      {
        image_models: () => [local],
        local_image_status: () => [],
        list_images: () => [],
        get_setting: () => null,
        image_data_url: (a) => `data:image/png;base64,${String(a.path).length}`,
        "plugin:event|listen": () => 1,
      },
      { native: true },
    );
    const r = await renderAt(<ImagesPage />);
    unmount = r.unmount;
    await settle(30);
    await act(async () => fakeEvent("platform://drag-enter", { position: { x: 1, y: 2 } }));
    expect(r.host.querySelector(".image-drop-overlay")).toBeTruthy();
    await act(async () => fakeEvent("platform://drag-leave", null));
    expect(r.host.querySelector(".image-drop-overlay")).toBeNull();
    await act(async () => fakeEvent("platform://drag-drop", { paths: ["/p/a.png", "/p/notes.txt", "/p/b.webp"], position: { x: 1, y: 2 } }));
    await settle(30);
    expect(r.host.querySelector(".image-drop-overlay")).toBeNull();
    expect(r.host.querySelector("[aria-label='Remove a.png']")).toBeTruthy();
    expect(r.host.querySelector("[aria-label='Remove b.webp']")).toBeTruthy();
    expect(r.host.textContent).toContain("notes.txt is not a PNG, JPEG or WebP image.");
    expect(sent.filter((m) => m.cmd === "image_data_url").map((m) => m.args.path)).toEqual(["/p/a.png", "/p/b.webp"]);
  });

  it("reads files dropped in a browser as data addresses", async () => {
    const png = new File([new Uint8Array([137, 80, 78, 71])], "fox.PNG", { type: "image/png" });
    const gif = new File(["GIF89a"], "anim.gif", { type: "image/gif" });
    const d = await readDropped([gif, png, png], 1);
    expect(d.paths).toEqual(["data:image/png;base64,iVBORw=="]);
    expect(d.names).toEqual({ "data:image/png;base64,iVBORw==": "fox.PNG" });
    expect(d.error).toBe("anim.gif is not a PNG, JPEG or WebP image.");
    expect((await readDropped([png, png], 1)).error).toBe("At most 4 input images.");
    expect(addInputs([], d.paths)).toEqual({ added: d.paths, error: "" });
  });

  it("takes PNG, JPEG and WebP files only, four at most, none twice", () => {
    const have = [{ path: "/a.png", name: "a.png", src: "" }];
    expect(addInputs(have, ["/b.JPG", "/a.png", "/c.gif", "/d.webp"])).toEqual({ added: ["/b.JPG", "/d.webp"], error: "c.gif is not a PNG, JPEG or WebP image." });
    expect(addInputs(have, ["/1.png", "/2.png", "/3.png", "/4.png"])).toEqual({ added: ["/1.png", "/2.png", "/3.png"], error: "At most 4 input images." });
  });
});

describe("images model", () => {
  it("applies stored preferences, formats progress and cuts texts", () => {
    expect(applyPrefs([local, cloud], { model: "oa::gpt-image-2.5-flare", ratio: "16:9", count: 0 })).toEqual({ model: cloud.id, ratio: null, count: 1 });
    expect(applyPrefs([local], { count: 9, ratio: "21:9" })).toEqual({ model: local.id, ratio: "21:9", count: 4 });
    expect(applyPrefs([], null)).toEqual({ model: null, ratio: null, count: 1 });
    expect(progressText({ progress: 0, eta_secs: 3 })).toBeNull();
    expect(progressText({ progress: 0.256, eta_secs: null })).toBe("26%");
    expect(cut("a long prompt here", 6)).toBe("a long…");
    expect(cut("short", 6)).toBe("short");
  });
});
