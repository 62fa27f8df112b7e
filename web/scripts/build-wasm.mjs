// Compiles the backdrop simulations (wasm/veskfx.c) into public/veskfx.wasm with Debian's clang
// and wasm-ld: no C library, no imports. Skipped when the module is newer than its source.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(fileURLToPath(new URL("..", import.meta.url)));
const source = join(web, "wasm", "veskfx.c");
// Usage: build-wasm.mjs [out.wasm] [--force]; a flag is never taken for the output's name.
const named = process.argv.slice(2).find((a) => !a.startsWith("--"));
const out = named ? resolve(named) : join(web, "public", "veskfx.wasm");

if (existsSync(out) && statSync(out).mtimeMs >= statSync(source).mtimeMs && !process.argv.includes("--force")) process.exit(0);
mkdirSync(dirname(out), { recursive: true });
const clang = process.env.MV_CLANG || "clang";
const args = [
  "--target=wasm32", "-nostdlib", "-O2", "-mbulk-memory", "-mnontrapping-fptoint", "-msign-ext", "-msimd128", "-Wall", "-Wextra", "-Werror",
  "-Wl,--no-entry", "-Wl,--strip-all", "-o", out, source,
];
const r = spawnSync(clang, args, { stdio: "inherit" });
if (r.error) {
  console.error(`veskfx.wasm: cannot run ${clang} (Debian packages clang and lld): ${r.error.message}`);
  process.exit(1);
}
process.exit(r.status ?? 1);
