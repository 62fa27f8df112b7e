import { createServer, type Socket } from "node:net";
import { describe, expect, it } from "vitest";
import { bridgeCall, eventually, sqlite } from "./harness";
import { useProgram } from "./fixture";
import { useStandin } from "./standin";

const MODEL = "tiny:1b";
const line = (v: unknown) => `${JSON.stringify(v)}\n`;
const piece = (content: string) => line({ model: MODEL, message: { role: "assistant", content }, done: false });

// The local runtime as the chat page meets it: one installed model and one streamed answer in
// four pieces, the last carrying the figures.
const script = {
  routes: [
    { method: "GET", path: "/api/version", repeat: true, reply: { body_json: { version: "0.9.0" } } },
    {
      method: "GET",
      path: "/api/tags",
      repeat: true,
      reply: {
        body_json: {
          models: [{ name: MODEL, size: 1_000_000, modified_at: "2026-01-01T00:00:00Z", details: { family: "llama", parameter_size: "1B", quantization_level: "Q4_0" } }],
        },
      },
    },
    { method: "POST", path: "/api/show", repeat: true, reply: { body_json: { capabilities: ["completion"], model_info: {} } } },
    {
      method: "POST",
      path: "/api/chat",
      replies: [
        {
          headers: [["Content-Type", "application/x-ndjson"]],
          chunk_delay: 0.15,
          chunks: [
            piece("Hello "),
            piece("from the "),
            piece("stand-in."),
            line({ model: MODEL, message: { role: "assistant", content: "" }, done: true, done_reason: "stop", prompt_eval_count: 7, eval_count: 3, eval_duration: 150_000_000 }),
          ],
        },
      ],
    },
  ],
};

describe("chat page", () => {
  const mv = useProgram();
  const standin = useStandin(script);
  const rows = () => sqlite(mv.folders.db, "SELECT count(*) FROM chats");

  it("streams an answer from the local runtime, saves it, keeps it across a reload, renames and deletes it", async () => {
    const page = await mv.page();
    await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
    await page.goto(new URL("/chat", mv.program.url).href.replace(/#.*$/, ""));

    await expect.poll(() => page.locator(".ms-trigger").textContent(), { timeout: 30_000 }).toContain(MODEL);
    expect(await page.getByText("Local models via Ollama. Nothing leaves this computer.").count()).toBe(1);
    await page.getByText("No conversations yet.").waitFor();

    // Every text the answer shows on its way, to see that it arrives in pieces.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      new MutationObserver(() => {
        const t = document.querySelector(".chat-msg.assistant .md")?.textContent?.trim();
        if (t && seen.at(-1) !== t) seen.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const box = page.getByLabel("Message");
    await box.fill("Say hello to the stand-in, please");
    await box.press("Enter");

    const answer = page.locator(".chat-msg.assistant").last();
    await expect.poll(() => answer.locator(".md").innerText(), { timeout: 30_000 }).toBe("Hello from the stand-in.");
    await expect.poll(() => answer.locator(".chat-metrics").textContent()).toContain("3 tokens");
    await expect.poll(() => page.locator(".chat-heading").textContent()).toBe("Say hello to the stand-in, please");
    const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
    expect(seen.at(-1)).toBe("Hello from the stand-in.");
    expect(seen.some((t) => t === "Hello" || t === "Hello from the")).toBe(true);

    // The runtime got the conversation, streamed, with the model the picker shows.
    const sent = (await standin.requests()).filter((r) => r.path === "/api/chat");
    expect(sent).toHaveLength(1);
    const body = JSON.parse(sent[0]!.body) as { model: string; stream: boolean; messages: { role: string; content: string }[] };
    expect(body.model).toBe(MODEL);
    expect(body.messages.at(-1)).toEqual({ role: "user", content: "Say hello to the stand-in, please" });

    // Saved: the row holds both messages and the answer's figures.
    await eventually(rows, (n) => n === "1", "the chat is saved");
    const stored = JSON.parse(sqlite(mv.folders.db, "SELECT messages FROM chats")) as { role: string; content: string; metrics?: { eval_count: number } }[];
    expect(stored.map((m) => [m.role, m.content])).toEqual([
      ["user", "Say hello to the stand-in, please"],
      ["assistant", "Hello from the stand-in."],
    ]);
    expect(stored[1]?.metrics?.eval_count).toBe(3);

    // A reload starts with no open conversation; the saved one is listed and opens again.
    await page.reload();
    const entry = page.locator(".chat-entry").first();
    await expect.poll(() => entry.locator(".chat-title").textContent(), { timeout: 30_000 }).toBe("Say hello to the stand-in, please");
    expect(await entry.locator(".chat-meta").textContent()).toContain(`${MODEL} · 2 msg · just now`);
    expect(await page.locator(".chat-heading").textContent()).toBe("NEW CHAT");
    await entry.locator(".chat-open").click();
    await expect.poll(() => page.locator(".chat-msg.assistant .md").innerText()).toBe("Hello from the stand-in.");

    // Rename through the pencil: Enter saves the trimmed title.
    await page.getByRole("button", { name: "Rename Say hello to the stand-in, please" }).click();
    const title = page.getByLabel("Conversation title");
    await title.fill("  Greetings  ");
    await title.press("Enter");
    await expect.poll(() => entry.locator(".chat-title").textContent()).toBe("Greetings");
    await eventually(() => sqlite(mv.folders.db, "SELECT title FROM chats"), (t) => t === "Greetings", "the new title is saved");
    expect(await page.locator(".chat-heading").textContent()).toBe("Greetings");

    // Delete: the dialog names it; the open conversation closes and the row is gone.
    await page.getByRole("button", { name: "Delete Greetings" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.getByRole("heading").textContent()).toBe("Delete “Greetings”?");
    expect(await dialog.textContent()).toContain("This conversation and its 2 messages will be removed from this computer.");
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.getByText("No conversations yet.").waitFor();
    expect(await page.locator(".chat-heading").textContent()).toBe("NEW CHAT");
    await eventually(rows, (n) => n === "0", "the chat is deleted");
    await page.close();
  });

  it("with a provider that never answers, shows saved chats and local models at once; a long title breaks no layout", async () => {
    // A provider that takes the connection and never says a word.
    const held: Socket[] = [];
    const silent = createServer((sock) => void held.push(sock));
    await new Promise<void>((ok) => silent.listen(0, "127.0.0.1", ok));
    const port = (silent.address() as { port: number }).port;
    try {
      const page = await mv.page({ width: 1100, height: 720 });
      await bridgeCall(page, "set_setting", { key: "endpoint", value: standin.baseUrl });
      const config = { id: "silent", name: "Silent", preset: "custom", base_url: `http://127.0.0.1:${port}/v1`, enabled: true };
      // Stored as the provider list itself: a provider without a key needs no keyring.
      await bridgeCall(page, "set_setting", { key: "providers", value: [config] });
      const title = `release-notes-${"x".repeat(160)}`;
      const at = new Date().toISOString();
      await bridgeCall(page, "save_chat", {
        chat: { id: "long", title, model: MODEL, messages: [{ role: "user", content: "hi" }], created_at: at, updated_at: at },
      });

      await page.goto(new URL("/chat", mv.program.url).href.replace(/#.*$/, ""));
      const started = Date.now();
      await expect.poll(() => page.locator(".chat-entry .chat-title").first().textContent(), { timeout: 5_000 }).toBe(title);
      await expect.poll(() => page.locator(".ms-trigger").textContent(), { timeout: 5_000 }).toContain(MODEL);
      expect(await page.locator(".chat-loading").textContent()).toContain("loading provider models…");
      expect(Date.now() - started).toBeLessThan(5_000);

      // The open chat's long title neither pushes the picker off nor scrolls the page sideways.
      await page.locator(".chat-open").first().click();
      await expect.poll(() => page.locator(".chat-heading").textContent()).toBe(title);
      const layout = await page.evaluate(() => {
        const root = document.scrollingElement as HTMLElement;
        const picker = (document.querySelector(".ms-trigger") as HTMLElement).getBoundingClientRect();
        return { scroll: root.scrollWidth - root.clientWidth, pickerRight: picker.right, width: window.innerWidth };
      });
      expect(layout.scroll).toBe(0);
      // One short entry: the list panel has nothing to scroll (its corner marks included).
      expect(await page.locator(".chat-side").evaluate((el) => el.scrollHeight - el.clientHeight)).toBe(0);
      expect(layout.pickerRight).toBeLessThanOrEqual(layout.width);

      // The provider gives up: the list comes, and the mark goes.
      for (const s of held) s.destroy();
      silent.close();
      await expect.poll(() => page.locator(".chat-loading").count(), { timeout: 60_000 }).toBe(0);
      await bridgeCall(page, "delete_chat", { id: "long" });
      await bridgeCall(page, "set_setting", { key: "providers", value: [] });
      await page.close();
    } finally {
      for (const s of held) s.destroy();
      silent.close();
    }
  });
});
