import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bridgeCall } from "./harness";
import { useProgram } from "./fixture";
import { faultsOf, inspect } from "./inspect";
import { useStandin } from "./standin";

const line = (v: unknown) => `${JSON.stringify(v)}\n`;

// The local runtime with an embedding model (the stand-in's word vectors, a little slow so the
// progress shows) and a chat model whose answer cites the first source.
const script = {
  routes: [
    { method: "GET", path: "/api/version", repeat: true, reply: { body_json: { version: "0.9.0" } } },
    {
      method: "GET",
      path: "/api/tags",
      repeat: true,
      reply: { body_json: { models: [{ name: "tiny:1b" }, { name: "nomic-embed-text:latest" }] } },
    },
    { method: "POST", path: "/api/show", repeat: true, reply: { body_json: { capabilities: ["completion"], model_info: {} } } },
    { method: "POST", path: "/api/embed", repeat: true, reply: { embed: { dim: 32 }, head_delay: 0.3 } },
    {
      method: "POST",
      path: "/api/chat",
      repeat: true,
      reply: {
        headers: [["Content-Type", "application/x-ndjson"]],
        chunks: [
          line({ model: "tiny:1b", message: { role: "assistant", content: "The tides turn twice a day [1]." }, done: false }),
          line({ model: "tiny:1b", message: { role: "assistant", content: "" }, done: true, prompt_eval_count: 9, eval_count: 4 }),
        ],
      },
    },
  ],
};

const filler = (seed: string, n: number) => Array.from({ length: n }, (_, i) => `${seed}${i}`).join(" ");

const SUGGESTED = "Summarise the main ideas across these documents.";

describe("library page", () => {
  const mv = useProgram();
  const standin = useStandin(script);

  it("creates a collection with the page's picker, indexes it with progress, answers and opens a source", async () => {
    const folder = join(mv.folders.home, "papers");
    mkdirSync(folder, { recursive: true });
    writeFileSync(
      join(folder, "harbour.md"),
      `${filler("alpha", 150)}\nThe harbour tides turn twice a day at the sea wall.\n${filler("omega", 300)}\n`,
    );
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await bridgeCall(page, "set_setting", { key: "default_model", value: "tiny:1b" });
    await page.goto(new URL("/library", mv.program.url).href);
    await expect.poll(() => page.getByText("No collections yet.").count()).toBe(1);

    await page.getByRole("button", { name: "+ Folder" }).click();
    await page.getByRole("dialog", { name: "Choose folders to make searchable" }).waitFor();
    await page.getByLabel("FOLDER PATH").fill(folder);
    await page.getByRole("button", { name: "Choose folder" }).click();

    // The new collection is named after the folder and indexed at once, with progress.
    await expect.poll(() => page.locator(".lib-list").textContent()).toContain("papers");
    await expect.poll(() => page.locator(".lib-progress").textContent(), { timeout: 20_000 }).toMatch(/indexing harbour\.md|scanning/);
    await expect.poll(() => page.locator(".notice").textContent(), { timeout: 30_000 }).toContain("Indexed 1 new or changed, 0 unchanged");
    await expect.poll(() => page.locator(".lib-doclist").textContent()).toContain("passages");
    expect(await page.getByLabel("Include papers in questions").isChecked()).toBe(true);

    // With a collection, its folder and the suggested questions shown, the page fits the smallest
    // window and a common one: nothing sideways, no button over a title, every question inside.
    await page.getByRole("button", { name: SUGGESTED }).waitFor();
    for (const size of [{ width: 1100, height: 720 }, { width: 1400, height: 900 }]) {
      await page.setViewportSize(size);
      await expect.poll(async () => faultsOf(await inspect(page)), { timeout: 5_000 }).toEqual({});
      const pane = (await page.locator(".lib-ask").boundingBox())!;
      const first = (await page.getByRole("button", { name: SUGGESTED }).boundingBox())!;
      expect(first.x + first.width).toBeLessThanOrEqual(pane.x + pane.width);
    }
    await page.setViewportSize({ width: 1360, height: 860 });

    await page.getByRole("textbox", { name: "Question", exact: true }).fill("When do the harbour tides turn?");
    await page.getByRole("textbox", { name: "Question", exact: true }).press("Enter");
    const cite = page.locator("button[data-cite='1']");
    await expect.poll(() => cite.count(), { timeout: 20_000 }).toBe(1);
    await cite.click();
    const drawer = page.getByRole("dialog", { name: "SOURCE [1]" });
    await drawer.waitFor();
    await expect.poll(() => drawer.textContent()).toContain("harbour.md");
    await expect.poll(() => drawer.textContent()).toMatch(/… |\s…/);
    await expect.poll(() => drawer.textContent()).toContain("harbour tides turn twice a day");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await page.close();
  });
});
