import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { parseCatalogue } from "../testing/commandCalls";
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

// Every command the phone maps, with the arguments the page sends (the catalogue's keys), and the
// request it must make: each route must be one of the phone server's routes.
describe("the phone's command mapping", () => {
  const root = resolve(__dirname, "..", "..", "..");
  const catalogue = parseCatalogue(readFileSync(join(root, "src", "app", "command_catalogue.cpp"), "utf8"));
  const routes = [...readFileSync(join(root, "src", "remote", "router.cpp"), "utf8").matchAll(/\{"(GET|POST|DELETE)", "(\/[^"]*)", /g)].map(
    (m) => ({ method: m[1] as string, pattern: new RegExp(`^/api${(m[2] as string).replace("{id}", "[^/]+")}$`) }),
  );
  const known = (method: string, url: string) => routes.some((r) => r.method === method && r.pattern.test(url.split("?")[0] as string));

  const cases: [string, Record<string, unknown>, string, string, unknown][] = [
    ["agent_approve", { id: "r1", approvalId: "a1", allow: true }, "POST", "/api/approvals/resolve", { id: "a1", allow: true }],
    ["agent_harnesses", {}, "GET", "/api/harnesses", undefined],
    ["thread_info", { runId: "r 1" }, "GET", "/api/agents/r%201/thread", undefined],
    ["thread_remove", { runId: "r1", force: false }, "POST", "/api/agents/r1/thread/remove", { force: false }],
    ["review_hunks", { runId: "r1" }, "GET", "/api/agents/r1/review", undefined],
    [
      "review_undo_hunk",
      { runId: "r1", file: "a.txt", hunkId: "2", hunkHash: "h" },
      "POST",
      "/api/agents/r1/review/undo",
      { file: "a.txt", hunk_id: 2, hunk_hash: "h", confirm_delete: false, confirm_not_from_run: false },
    ],
    ["ship_info", { source: { project_path: "", run_id: "r1", branch: "b x" } }, "GET", "/api/ship/info?run_id=r1&branch=b%20x", undefined],
    ["ship_info", { source: { project_path: "" } }, "GET", "/api/ship/info?run_id=", undefined],
    ["ship_diff", { projectPath: "", path: "a/b.txt", runId: "r1" }, "GET", "/api/ship/diff?run_id=r1&path=a%2Fb.txt", undefined],
    ["ship_records", { runId: "r1" }, "GET", "/api/ship/records?run_id=r1", undefined],
    [
      "agent_follow_up",
      { id: "r1", instruction: "more", harness: "", model: "" },
      "POST",
      "/api/agents/r1/follow-up",
      { instruction: "more", access: null, harness: null, model: null },
    ],
    ["agent_stop", { id: "r1" }, "POST", "/api/agents/r1/stop", undefined],
    ["agent_get", { id: "r1" }, "GET", "/api/agents/r1", undefined],
    ["agent_get", { id: "r1", from: 200, limit: 0 }, "GET", "/api/agents/r1?from=200&limit=0", undefined],
    [
      "ship_draft",
      { source: { project_path: "", run_id: "r1", branch: "" }, files: ["a"], useModel: false },
      "POST",
      "/api/ship/draft",
      { run_id: "r1", files: ["a"] },
    ],
    ["ship_plan", { req: { run_id: "r1", action: "commit" } }, "POST", "/api/ship/plan", { run_id: "r1", action: "commit" }],
    [
      "ship_execute",
      { req: { run_id: "r1" }, plan: { hash: "h" }, shownHash: "h" },
      "POST",
      "/api/ship/execute",
      { req: { run_id: "r1" }, plan: { hash: "h" }, shown_hash: "h" },
    ],
    ["agent_delete", { id: "r1", removeCopy: true }, "DELETE", "/api/agents/r1?remove_copy=true", undefined],
  ];
  it.each(cases)("%s goes to its route with the catalogue's keys", async (cmd, args, method, url, body) => {
    const entry = catalogue.get(cmd);
    expect(entry, cmd).toBeDefined();
    for (const k of Object.keys(args)) expect(entry?.keys, `${cmd} ${k}`).toContain(k);
    const { phone, seen } = api(() => json(200, { id: "n" }));
    await phone.call(cmd, args);
    const s = seen[0] as Seen;
    expect(s.init.method).toBe(method);
    expect(s.url).toBe(url);
    expect(known(method, s.url), url).toBe(true);
    expect(s.init.body === undefined ? undefined : JSON.parse(s.init.body as string)).toEqual(body);
  });

  it("starts a run without an empty harness and watches it from the start", async () => {
    const events = 'data: {"type":"status","state":"done"}\n\n';
    const { phone, seen } = api((url) => (url.endsWith("/events?from=0") ? new Response(events, { status: 200 }) : json(200, { id: "run-1" })));
    const got: unknown[] = [];
    const id = await phone.call("remote_agent_start", {
      projectId: "p1",
      model: "",
      objective: "go",
      harness: "",
      ownBranch: true,
      onEvent: new Channel((m) => got.push(m)),
    });
    expect(id).toBe("run-1");
    expect(JSON.parse((seen[0] as Seen).init.body as string)).toEqual({ project_id: "p1", model: "", objective: "go", own_branch: true });
    await expect.poll(() => got).toEqual([{ type: "status", state: "done" }]);
    expect(seen.map((s) => s.url)).toEqual(["/api/agents", "/api/agents/run-1/events?from=0"]);
    expect(routes.some((r) => r.method === "POST" && r.pattern.test("/api/agents"))).toBe(true);
  });

  it("gives a screenshot as a data URL, and nothing on 404", async () => {
    const png = new Uint8Array([137, 80, 78, 71]);
    const { phone } = api(() => new Response(png, { status: 200, headers: { "Content-Type": "image/png" } }));
    const shot = (await phone.call("preview_latest_screenshot", { runId: "r1" })) as { data_url: string; path: string };
    expect(shot.data_url).toBe("data:image/png;base64,iVBORw==");
    expect(shot.path).toBe("");
    const none = api(() => json(404, { error: "No screenshot yet." }));
    await expect(none.phone.call("preview_latest_screenshot", { runId: "r1" })).resolves.toBeNull();
  });

  it("opens an address in a tab of its own, and never a file", async () => {
    const opened: string[] = [];
    const phone = new PhoneApi(
      async () => json(200, {}),
      () => {},
      (url) => opened.push(url),
    );
    await expect(phone.call("plugin:opener|open_url", { url: "https://example.com/x" })).resolves.toBeNull();
    await expect(phone.call("plugin:opener|open_url", { url: "file:///etc/passwd" })).rejects.toThrow(NOT_ON_PHONE);
    expect(opened).toEqual(["https://example.com/x"]);
  });

  it("treats any failure of is-repo as false", async () => {
    const { phone } = api(() => json(500, { error: "x" }));
    await expect(phone.call("ship_is_repo", { projectPath: "", runId: "r1" })).resolves.toBe(false);
  });
});
