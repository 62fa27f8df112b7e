import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built files are stored in the program and served under a strict content-security
// policy: no inline script or style may end up in index.html.
export default defineConfig({
  plugins: [react()],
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
