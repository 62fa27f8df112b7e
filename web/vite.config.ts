import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

// The build's stamp, compiled into the script and written to /_app/version.json, so a page that
// is shown again learns when a newer build is served.
const stamp = String(Date.now());
function buildStamp(): Plugin {
  return {
    name: "mv-build-stamp",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "_app/version.json", source: JSON.stringify({ version: stamp }) });
    },
  };
}

// The built files are stored in the program and served under a strict content-security
// policy: no inline script or style may end up in index.html.
export default defineConfig({
  plugins: [react(), buildStamp()],
  define: { __MV_BUILD_STAMP__: JSON.stringify(stamp) },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
