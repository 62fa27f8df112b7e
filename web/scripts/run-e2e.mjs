// Runs the end-to-end tests against the real program in browser mode. `npm test` skips them,
// with a message, when the program, Chromium or sqlite3 is missing; `npm run test:e2e`
// (--required) and any run under CI=true fail instead.
import { spawnSync } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const required = process.argv.includes("--required") || process.env.CI === "true";
const web = resolve(fileURLToPath(new URL("..", import.meta.url)));
const bin = process.env.MORROWVANE_BIN || join(web, "..", "build", "src", "startup", "morrowvane");

const executable = (p) => {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
};
const onPath = (names) =>
  names.some((n) => (process.env.PATH ?? "").split(delimiter).some((d) => d && executable(join(d, n))));

const missing = [];
if (!executable(bin)) missing.push(`the program (${bin}; build it with scripts/build or set MORROWVANE_BIN)`);
if (!process.env.MORROWVANE_CHROME && !onPath(["chromium", "chromium-browser", "google-chrome-stable", "google-chrome"])) {
  missing.push("Chromium on PATH (Debian package chromium)");
}
if (!onPath(["sqlite3"])) missing.push("the sqlite3 command-line tool");

if (missing.length > 0) {
  if (required) {
    console.error(`end-to-end tests cannot run: missing ${missing.join(", ")}`);
    process.exit(1);
  }
  console.log(`end-to-end tests skipped: missing ${missing.join(", ")}`);
  process.exit(0);
}

const env = { ...process.env, MV_E2E_REQUIRED: required ? "1" : "0" };
const r = spawnSync("npx", ["vitest", "run", "--config", "vitest.e2e.config.ts"], { cwd: web, stdio: "inherit", env });
process.exit(r.status ?? 1);
