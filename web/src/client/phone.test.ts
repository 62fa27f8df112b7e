import { beforeEach, describe, expect, it } from "vitest";
import { Channel } from "./bridge";
import { NOT_ON_PHONE, ON_COMPUTER, PHONE_TOKEN_KEY, PhoneApi, UNPAIRED_EVENT, UNREACHABLE } from "./phone";
import { SseParser } from "./sse";

type Seen = { url: string; init: RequestInit };

function api(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const seen: Seen[] = [];
  const raised: string[] = [];
  const phone = new PhoneApi(
    async (url, init) => {
      seen.push({ url, init });
      return answer(url, init);
    },
    (name) => raised.push(name),
  );
  return { phone, seen, raised };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, statusText: status === 200 ? "OK" : "Bad", headers: { "Content-Type": "application/json" } });

describe("phone requests", () => {
  beforeEach(() => localStorage.clear());

  it("maps a command to its route with the bearer token and a JSON body", async () => {
    localStorage.setItem(PHONE_TOKEN_KEY, "tok");
    const { phone, seen } = api(() => json(200, { ok: true }));
    await phone.call("approvals_resolve", { id: "a1", allow: true });
    const s = seen[0] as Seen;
    expect(s.url).toBe("/api/approvals/resolve");
    expect(s.init.method).toBe("POST");
    expect(s.init.headers).toEqual({ Authorization: "Bearer tok", "Content-Type": "application/json" });
    expect(s.init.body).toBe(JSON.stringify({ id: "a1", allow: true }));
    expect(s.init.cache).toBe("no-store");
  });

  it("forgets the token on a 401, except from pairing", async () => {
    localStorage.setItem(PHONE_TOKEN_KEY, "tok");
    const unauthorised = () => json(401, { error: "Not signed in. Pair this device again from the computer." });
    const pair = api(unauthorised);
    await expect(pair.phone.call("remote_pair", { secret: "wrong" })).rejects.toThrow("Not signed in.");
    expect(localStorage.getItem(PHONE_TOKEN_KEY)).toBe("tok");
    expect(pair.raised).toEqual([]);

    const other = api(unauthorised);
    await expect(other.phone.call("agent_list", {})).rejects.toThrow("Not signed in. Pair this device again");
    expect(localStorage.getItem(PHONE_TOKEN_KEY)).toBeNull();
    expect(other.raised).toEqual([UNPAIRED_EVENT]);
  });

  it("stores the pairing token and returns the device", async () => {
    const { phone } = api(() => json(200, { token: "t2", device: { id: "d" } }));
    await expect(phone.call("remote_pair", { secret: "s", name: "Pixel" })).resolves.toEqual({ id: "d" });
    expect(localStorage.getItem(PHONE_TOKEN_KEY)).toBe("t2");
  });

  it.each([
    ["the error field of the body", () => json(409, { error: "That approval was already answered." }), "That approval was already answered."],
    ["the status line without one", () => new Response("oops", { status: 502, statusText: "Bad Gateway" }), "502 Bad Gateway"],
    ["the unreachable text when nothing answers", () => Promise.reject(new TypeError("Failed to fetch")), UNREACHABLE],
  ])("fails with %s", async (_name, answer, text) => {
    const { phone } = api(answer as () => Response);
    await expect(phone.call("approvals_list", {})).rejects.toThrow(text);
  });

  it("answers none for an unknown run", async () => {
    const { phone } = api(() => json(404, { error: "No such run." }));
    await expect(phone.call("agent_get", { id: "r/1" })).resolves.toBeNull();
  });

  it.each([
    ["preview_start", {}, ON_COMPUTER],
    ["terminal_open", {}, ON_COMPUTER],
    ["agent_undo_all", { id: "x" }, ON_COMPUTER],
    ["thread_remove", { id: "x", force: true }, ON_COMPUTER],
    ["ship_draft", { useModel: true }, ON_COMPUTER],
    ["list_activity", { limit: 5 }, NOT_ON_PHONE],
  ])("%s is refused on the phone", async (cmd, args, text) => {
    const { phone, seen } = api(() => json(200, {}));
    await expect(phone.call(cmd, args)).rejects.toThrow(text);
    expect(seen).toEqual([]);
  });

  it("says the preview has a browser", async () => {
    const { phone } = api(() => json(200, {}));
    await expect(phone.call("preview_has_chrome", {})).resolves.toBe(true);
  });

  it("streams a chat's events and reports a failed send to the handler", async () => {
    const body = 'data: {"type":"token","text":"hi"}\n\ndata: {"type":"done"}\n\n';
    const { phone } = api(() => new Response(body, { status: 200 }));
    const got: unknown[] = [];
    await phone.call("chat_send", { chatId: "c", model: "m", messages: [{ role: "user", content: "x", images: [] }], onEvent: new Channel((m) => got.push(m)) });
    expect(got).toEqual([{ type: "token", text: "hi" }, { type: "done" }]);

    const failing = api(() => json(400, { error: "No model." }));
    const errs: unknown[] = [];
    await failing.phone.call("chat_send", { chatId: "c", model: "", messages: [], onEvent: new Channel((m) => errs.push(m)) });
    expect(errs).toEqual([{ type: "error", message: "No model." }]);
  });
});

describe("server-sent events", () => {
  it("parses an event split across reads only once the blank line arrives", () => {
    const got: unknown[] = [];
    const p = new SseParser((v) => got.push(v));
    p.push('data: {"a":');
    p.push("1}\r\n");
    expect(got).toEqual([]);
    p.push("\r\n");
    expect(got).toEqual([{ a: 1 }]);
  });

  it("joins data lines with a line break and skips unparsable events", () => {
    const got: unknown[] = [];
    const p = new SseParser((v) => got.push(v));
    p.push('data: "one\ndata:two"\n\nevent: x\ndata: {bad\n\n: comment\n\ndata:[1]\n\n');
    expect(got).toEqual([[1]]);
    // A JSON string cannot hold a raw line break, so the two-line event above is skipped; a
    // two-line array is not.
    p.push("data: [1,\ndata: 2]\n\n");
    expect(got).toEqual([[1], [1, 2]]);
  });
});
