import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { useProgram } from "./fixture";
import { bridgeCall, eventually, programPath, sqlite } from "./harness";
import { deleted, header, providerModels, pull, show, startStandin, tag, tags, version, type Standin } from "./standin_models";

// The provider's key goes to the system credential store: the program runs on a session bus of
// its own with an unlocked gnome-keyring, started by a small wrapper around the real program.
const own = mkdtempSync(join(tmpdir(), "mv-e2e-models-"));
const pidFile = join(own, "pids");
const wrapper = join(own, "morrowvane-with-keyring");
writeFileSync(
  wrapper,
  `#!/bin/sh
set -e
XDG_RUNTIME_DIR="$(mktemp -d)"
chmod 700 "$XDG_RUNTIME_DIR"
export XDG_RUNTIME_DIR
bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)"
DBUS_SESSION_BUS_ADDRESS="$(printf '%s\\n' "$bus" | sed -n 1p)"
export DBUS_SESSION_BUS_ADDRESS
printf '%s\\n' "$bus" | sed -n 2p >> '${pidFile}'
printf 'pw\\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
echo $! >> '${pidFile}'
for i in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then break; fi
  sleep 0.1
done
exec '${programPath()}' "$@"
`,
);
chmodSync(wrapper, 0o700);
process.env.MORROWVANE_BIN = wrapper;

const KEY = "sk-e2e-7f3a9c2b41d8";
const GB = 1_000_000_000;

let standin: Standin;
const runtime = (installed: unknown[]) => [
  version("0.5.1"),
  tags(installed),
  show({ capabilities: ["completion", "tools"], model_info: { "llama.context_length": 131072 }, license: "Test licence" }),
  deleted(),
  providerModels("/v1", ["alpha-1", "beta-2"]),
  pull(
    [
      { status: "pulling manifest" },
      ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => ({ status: "pulling 8eeb52dfb3bb", digest: "sha256:8eeb", total: 2 * GB, completed: i * 0.25 * GB })),
      { status: "verifying sha256 digest" },
      { status: "writing manifest" },
      { status: "success" },
    ],
    0.5,
  ),
];

beforeAll(async () => {
  standin = await startStandin(own, runtime([]));
});

afterAll(async () => {
  await standin?.stop();
  try {
    for (const line of readFileSync(pidFile, "utf8").split("\n")) {
      const pid = Number(line.trim());
      if (pid > 0) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
    }
  } catch {
    // the wrapper never ran
  }
  rmSync(own, { recursive: true, force: true });
});

describe("models and providers", () => {
  const mv = useProgram();

  it("adds a keyed provider, offers its models, pulls and deletes a local model", async () => {
    // Point the program's runtime endpoint at the stand-in before the page that is tested opens.
    const setup = await mv.page();
    await bridgeCall(setup, "set_setting", { key: "endpoint", value: standin.url });
    await setup.context().close();

    const page = await mv.page();
    await page.getByRole("link", { name: "SETTINGS", exact: true }).click();
    await page.getByRole("button", { name: "+ ADD PROVIDER" }).click();
    await page.getByLabel("PROVIDER", { exact: true }).selectOption("custom");
    await page.getByLabel("NAME", { exact: true }).fill("Stand-in Cloud");
    await page.getByLabel("BASE URL").fill(`${standin.url}/v1`);
    await page.getByLabel(/^API KEY/).fill(KEY);
    await page.getByRole("button", { name: "ADD PROVIDER", exact: true }).click();

    const row = page.getByRole("listitem", { name: "Stand-in Cloud" });
    await expect.poll(() => row.textContent(), { timeout: 30_000 }).toContain("key saved ✓");
    expect(await page.content()).not.toContain(KEY);

    await row.getByRole("button", { name: "TEST" }).click();
    await expect.poll(() => row.textContent(), { timeout: 30_000 }).toMatch(/test ok · 2 models · \d+ ms/);

    // The combined model choices now carry the provider's models.
    const picker = page.getByLabel("DEFAULT MODEL");
    await expect.poll(() => picker.locator("option").allTextContents(), { timeout: 30_000 }).toEqual(
      expect.arrayContaining([expect.stringContaining("alpha-1"), expect.stringContaining("beta-2")]),
    );

    const sent = await standin.requests();
    const lists = sent.filter((r) => r.method === "GET" && r.path === "/v1/models");
    expect(lists.length).toBeGreaterThan(0);
    for (const r of lists) expect(header(r, "Authorization")).toBe(`Bearer ${KEY}`);

    // Neither the database nor its journal holds the key.
    expect(sqlite(mv.folders.db, ".dump")).not.toContain(KEY);
    const dataDir = join(mv.folders.data, "morrowvane");
    for (const f of readdirSync(dataDir).filter((n) => n.startsWith("morrowvane.sqlite"))) {
      expect(readFileSync(join(dataDir, f)).includes(Buffer.from(KEY)), f).toBe(false);
    }

    // Pull: progress arrives while the runtime streams.
    await page.getByRole("link", { name: "MODELS", exact: true }).click();
    await expect.poll(() => page.locator(".models").textContent()).toContain("No models installed. Pull one above to get started.");
    await page.getByLabel("Model name to download").fill("tiny:1b");
    await page.getByRole("button", { name: "Pull", exact: true }).click();
    const bar = page.getByRole("progressbar", { name: "Download progress" });
    await expect.poll(async () => Number((await bar.getAttribute("aria-valuenow").catch(() => null)) ?? 0), { timeout: 30_000 }).toBeGreaterThan(0);
    expect(await page.locator(".pull-line").textContent()).toMatch(/^tiny:1b · pulling 8eeb52dfb3bb\d+%  [\d.]+ (MB|GB) \/ 2\.0 GB$/);
    await standin.setScript(runtime([tag("tiny:1b", 1_300_000_000)]));
    const details = page.getByRole("button", { name: "Details for tiny:1b" });
    await details.waitFor({ timeout: 60_000 });
    expect(await page.getByLabel("Model name to download").inputValue()).toBe("");
    expect(await page.locator(".pull-progress").count()).toBe(0);
    const pulls = (await standin.requests()).filter((r) => r.path === "/api/pull");
    expect(JSON.parse(pulls[0]!.body)).toMatchObject({ model: "tiny:1b" });

    // Details, then delete.
    await details.click();
    const drawer = page.getByRole("complementary", { name: "Model details" });
    await expect.poll(() => drawer.textContent(), { timeout: 30_000 }).toContain("✓ Can drive agents (supports tool calls).");
    await drawer.getByRole("button", { name: "Delete…" }).click();
    await page.getByRole("alertdialog").getByText("This frees 1.3 GB. To use it again you'll need to download it again.").waitFor();
    await standin.setScript(runtime([]));
    await page.getByRole("button", { name: "Delete tiny:1b" }).click();
    await expect.poll(() => page.locator(".models").textContent(), { timeout: 30_000 }).toContain("No models installed.");
    expect(await drawer.count()).toBe(0);
    const deletes = await eventually(
      async () => (await standin.requests()).filter((r) => r.method === "DELETE" && r.path === "/api/delete"),
      (d) => d.length === 1,
      "the runtime is asked to delete the model",
    );
    expect(JSON.parse(deletes[0]!.body)).toMatchObject({ model: "tiny:1b" });
    await page.context().close();
  });
});
