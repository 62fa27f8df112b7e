import { defineConfig } from "vitest/config";

// Measurements against the real program in browser mode, through Debian's Chromium: run on
// demand (`npm run bench:page`), never by `npm test`.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.page-bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    expect: { poll: { timeout: 60_000, interval: 50 } },
  },
});
