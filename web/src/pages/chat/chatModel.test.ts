import { describe, expect, it } from "vitest";
import type { ChatSummary, ModelEntry } from "../../client/types";
import {
  applyEvent,
  chatOptions,
  chatReducer,
  choices,
  initialChatState,
  dropEmptyAnswer,
  imageRefusal,
  isImageCommand,
  metricsLine,
  NEEDS_IMAGE_MODEL,
  NEEDS_IMAGE_PROMPT,
  newConversation,
  opened,
  outgoing,
  pickerNote,
  placeholder,
  sortChats,
  startModel,
  stored,
  titleFrom,
  withFreshAnswer,
  withQuestion,
  type ChatAction,
  type ChatState,
  type Conversation,
  type StreamEvent,
} from "./chatModel";

const local: ModelEntry = { id: "llama3:8b", label: "llama3:8b", source: "local", provider_id: "ollama", provider_name: "Ollama", context_length: null };
const cloud: ModelEntry = { id: "acme::gpt-x", label: "gpt-x", source: "cloud", provider_id: "acme", provider_name: "Acme", context_length: null };

describe("image commands", () => {
  it.each([
    ["/image a cat", true],
    ["/IMAGE a lighthouse", true],
    ["/image", true],
    ["/image\n", true],
    ["/images of cats", false],
    ["draw /image", false],
    [" /image cat", false],
  ])("%j is an image command: %s", (text, yes) => {
    expect(isImageCommand(text)).toBe(yes);
  });

  it("asks for an image model first, then for a prompt", () => {
    expect(imageRefusal("/image a cat", null)).toBe(NEEDS_IMAGE_MODEL);
    expect(imageRefusal("/image   ", "Draw Things")).toBe(NEEDS_IMAGE_PROMPT);
    expect(imageRefusal("/Image a cat", "Draw Things")).toBeNull();
  });
});

describe("titles", () => {
  it.each([
    ["Hello there", "Hello there"],
    ["  several \t blanks   folded  \nsecond line", "several blanks folded"],
    ["", "New chat"],
    ["   \nonly the second line counts", "New chat"],
    ["a".repeat(40), "a".repeat(40)],
    ["x".repeat(100), `${"x".repeat(40)}…`],
    // The cut falls on a blank: it is removed before the ellipsis.
    [`${"w".repeat(39)} and more`, `${"w".repeat(39)}…`],
    // Characters, not UTF-16 units.
    ["😀".repeat(41), `${"😀".repeat(40)}…`],
  ])("%j → %j", (text, title) => {
    expect(titleFrom(text)).toBe(title);
  });

  it("comes from the first user message only", () => {
    const c0 = newConversation("c", "m", new Date(0));
    const c1 = withQuestion(c0, "First question", "m");
    expect(c1.title).toBe("First question");
    const c2 = withQuestion({ ...c1, title: "Renamed" }, "Second", "m2");
    expect(c2.title).toBe("Renamed");
    expect(c2.model).toBe("m2");
    expect(c2.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "First question"],
      ["assistant", ""],
      ["user", "Second"],
      ["assistant", ""],
    ]);
  });
});

describe("stream events", () => {
  const asked = withQuestion(newConversation("c", "m", new Date(0)), "hi", "m");
  const fold = (events: StreamEvent[]) => {
    let conv = asked;
    const errors: string[] = [];
    const firsts: number[] = [];
    events.forEach((ev, i) => {
      const r = applyEvent(conv, 1, ev);
      conv = r.conv;
      if (r.folded?.error) errors.push(r.folded.error);
      if (r.folded?.firstToken) firsts.push(i);
    });
    return { answer: conv.messages[1], errors, firsts, conv };
  };

  it("appends tokens and thinking, and stores the metrics of done", () => {
    const metrics = { eval_count: 3, tokens_per_second: 12.5, time_to_first_token_ms: 40, total_ms: 300 };
    const r = fold([
      { type: "thinking", text: "Let me " },
      { type: "thinking", text: "see." },
      { type: "token", text: "Hel" },
      { type: "token", text: "lo" },
      { type: "done", metrics },
    ]);
    expect(r.answer).toEqual({ role: "assistant", content: "Hello", thinking: "Let me see.", metrics });
    // Only the first piece of text ends the waiting state.
    expect(r.firsts).toEqual([2]);
    expect(r.errors).toEqual([]);
  });

  it("reports an error without touching the answer", () => {
    const r = fold([{ type: "token", text: "par" }, { type: "error", message: "Ollama: model not found" }]);
    expect(r.answer?.content).toBe("par");
    expect(r.errors).toEqual(["Ollama: model not found"]);
  });

  it("never writes into the user's message", () => {
    const r = applyEvent(asked, 0, { type: "token", text: "x" });
    expect(r.conv).toBe(asked);
    expect(r.folded).toBeNull();
  });

  it("drops an answer that got nothing, and only that", () => {
    expect(dropEmptyAnswer(asked).messages.map((m) => m.role)).toEqual(["user"]);
    const thought = fold([{ type: "thinking", text: "hm" }]).conv;
    expect(dropEmptyAnswer(thought).messages).toHaveLength(2);
    const pictured: Conversation = { ...asked, messages: [asked.messages[0]!, { role: "assistant", content: "", images: ["/p.png"] }] };
    expect(dropEmptyAnswer(pictured).messages).toHaveLength(2);
    const user: Conversation = { ...asked, messages: [asked.messages[0]!] };
    expect(dropEmptyAnswer(user)).toBe(user);
  });

  it("regenerating replaces the last answer with an empty one", () => {
    const answered = fold([{ type: "token", text: "old" }, { type: "thinking", text: "t" }]).conv;
    const again = withFreshAnswer(answered, "other");
    expect(again.model).toBe("other");
    expect(again.messages).toEqual([{ role: "user", content: "hi" }, { role: "assistant", content: "" }]);
  });
});

describe("what is sent and saved", () => {
  const msgs = [
    { role: "user", content: "hi", images: ["a.png"] },
    { role: "assistant", content: "hello", thinking: "t", metrics: { eval_count: 1, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 5 } },
    { role: "user", content: "more" },
  ];

  it.each([
    ["Be brief.", [{ role: "system", content: "Be brief." }]],
    ["   \n\t", []],
    [null, []],
    [42, []],
  ])("system prompt %j", (prompt, head) => {
    expect(outgoing(msgs, prompt)).toEqual([
      ...head,
      { role: "user", content: "hi" },
      { role: "assistant", content: "hello" },
      { role: "user", content: "more" },
    ]);
  });

  it("options are null when the settings are unset or unusable", () => {
    expect(chatOptions(0.7, 8192)).toEqual({ temperature: 0.7, num_ctx: 8192 });
    expect(chatOptions(null, null)).toEqual({ temperature: null, num_ctx: null });
    expect(chatOptions("hot", 1.5)).toEqual({ temperature: null, num_ctx: null });
    expect(chatOptions(0, -1)).toEqual({ temperature: 0, num_ctx: null });
  });

  it("thinking is never saved, and opening clears it", () => {
    const conv: Conversation = { id: "c", title: "T", model: "m", messages: msgs, created_at: "a", updated_at: "b" };
    const s = stored(conv);
    expect(s.messages[1]).toEqual({ role: "assistant", content: "hello", metrics: msgs[1]!.metrics });
    expect(s.messages[0]).toEqual({ role: "user", content: "hi", images: ["a.png"] });
    expect(opened(conv)?.messages.some((m) => "thinking" in m)).toBe(false);
    expect(opened(null)).toBeNull();
  });
});

describe("display", () => {
  it.each([
    [{ eval_count: 42, tokens_per_second: 31.26, time_to_first_token_ms: 180.6, total_ms: 2100 }, "31.3 tok/s  ·  TTFT 181 ms  ·  42 tokens"],
    [{ eval_count: null, tokens_per_second: null, time_to_first_token_ms: null, total_ms: 2150 }, "2.1 s"],
    [{ eval_count: null, tokens_per_second: null, time_to_first_token_ms: 90, total_ms: null }, "TTFT 90 ms"],
    [undefined, ""],
  ])("metrics %j → %j", (m, text) => {
    expect(metricsLine(m)).toBe(text);
  });

  it("sorts the list newest first", () => {
    const row = (id: string, updated_at: string): ChatSummary => ({ id, title: id, model: "m", message_count: 1, updated_at });
    const got = sortChats([row("a", "2026-01-01T00:00:00Z"), row("b", "2026-03-01T00:00:00Z"), row("c", "2026-02-01T00:00:00Z")]);
    expect(got.map((c) => c.id)).toEqual(["b", "c", "a"]);
  });

  it("starts with the default model when it is listed", () => {
    expect(startModel("acme::gpt-x", [local, cloud])).toBe("acme::gpt-x");
    expect(startModel("gone", [local, cloud])).toBe("llama3:8b");
    expect(startModel(null, [])).toBe("");
  });

  it("says where the messages go", () => {
    expect(pickerNote("llama3:8b", [local, cloud])).toBe("Local models via Ollama. Nothing leaves this computer.");
    expect(pickerNote("acme::gpt-x", [local, cloud])).toBe("Cloud model via Acme. Your messages are sent to Acme.");
    expect(pickerNote("other::m", [local])).toBe("Cloud model via the provider. Your messages are sent to the provider.");
    expect(placeholder(true, null)).toBe("Message the model…  (Enter sends, Shift+Enter for a new line)");
    expect(placeholder(true, "Draw Things")).toBe("Message the model…  (Enter sends, Shift+Enter for a new line; /image <prompt> draws with Draw Things)");
    expect(placeholder(false, null)).toBe("Pull a model first on the Models page");
  });
});

describe("the page's transitions", () => {
  const local = (id: string): ModelEntry => ({ id, label: id, source: "local", provider_id: "", provider_name: "", context_length: null });
  const cloud = (id: string): ModelEntry => ({ ...local(id), source: "cloud", provider_id: "p", provider_name: "P" });
  const run = (actions: ChatAction[], from: ChatState = initialChatState) => actions.reduce(chatReducer, from);

  it("follows the starting rule as lists arrive, until a model is chosen", () => {
    let s = run([{ type: "defaultModel", value: "p::big" }, { type: "local", models: [local("a"), local("b")] }]);
    expect(s.model).toBe("a");
    s = run([{ type: "all", models: [local("a"), cloud("p::big")] }], s);
    expect(s.model).toBe("p::big");
    expect(choices(s).map((m) => m.id)).toEqual(["a", "b", "p::big"]);
    s = run([{ type: "pick", id: "b" }, { type: "all", models: [cloud("p::big")] }], s);
    expect(s.model).toBe("b");
  });

  it("a failed provider list keeps the local models and says why", () => {
    const s = run([{ type: "local", models: [local("a")] }, { type: "allFailed", error: "timed out" }]);
    expect(s.allLoading).toBe(false);
    expect(choices(s).map((m) => m.id)).toEqual(["a"]);
    expect(s.error).toBe("Could not load models: timed out");
  });

  it("streams into the open chat only, and finishing drops an empty answer", () => {
    const base = withQuestion(newConversation("c1", "a", new Date(0)), "hi", "a");
    let s = run([{ type: "begin", conv: base, at: 5 }]);
    expect([s.busy, s.waiting, s.streamingId]).toEqual([true, true, "c1"]);
    s = run([{ type: "event", chatId: "other", index: 1, event: { type: "token", text: "x" } }], s);
    expect(s.conv?.messages[1]?.content).toBe("");
    s = run([{ type: "event", chatId: "c1", index: 1, event: { type: "error", message: "boom" } }], s);
    expect(s.error).toBe("boom");
    s = run([{ type: "finish", base, at: "2026-01-01T00:00:00.000Z" }], s);
    expect([s.busy, s.waiting, s.streamingId]).toEqual([false, false, null]);
    expect(s.conv?.messages).toEqual([{ role: "user", content: "hi" }]);
    expect(s.conv?.updated_at).toBe("2026-01-01T00:00:00.000Z");
  });

  it("ignores opening, starting anew and picking while an answer streams", () => {
    const base = withQuestion(newConversation("c1", "a", new Date(0)), "hi", "a");
    const busy = run([{ type: "begin", conv: base, at: 0 }]);
    const other = { ...newConversation("c2", "b", new Date(0)) };
    expect(run([{ type: "open", conv: other }, { type: "new" }, { type: "pick", id: "b" }], busy)).toBe(busy);
  });
});
