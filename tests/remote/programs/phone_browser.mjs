// Headless Chromium as the phone, for the phone server's tests. Run inside the phone's network
// namespace with HOME holding an NSS database that trusts the test CA.
//
//   node phone_browser.mjs pair    PROFILE URL   -> opens URL (/pair#code), presses PAIR, waits
//                                                  for /remote to be ready and its service
//                                                  worker to be active
//   node phone_browser.mjs open    PROFILE URL   -> opens URL (/remote) and gives its phase
//   node phone_browser.mjs offline PROFILE URL   -> opens URL while the computer is gone
// Prints one JSON line. MV_WEB_DIR names the web folder (for playwright-core); MV_HOST_MAP the
// name=address the browser resolves; MORROWVANE_CHROME the browser, else chromium on PATH.
import { accessSync, constants } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, join } from "node:path";

const require = createRequire(`${process.env.MV_WEB_DIR}/package.json`);
const { chromium } = require("playwright-core");

function onPath(names) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const n of names) {
      try {
        accessSync(join(dir, n), constants.X_OK);
        return join(dir, n);
      } catch {
        // not here
      }
    }
  }
  return null;
}

const [step, profile, url] = process.argv.slice(2);
const [name, address] = (process.env.MV_HOST_MAP ?? "").split("=");
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.MORROWVANE_CHROME || onPath(["chromium", "chromium-browser", "google-chrome-stable", "google-chrome"]),
  headless: true,
  viewport: { width: 390, height: 844 },
  hasTouch: true,
  isMobile: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", `--host-resolver-rules=MAP ${name} ${address}`],
});
const out = {};
const logs = [];
let page = null;
try {
  page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  if (step === "pair") {
    await page.goto(url);
    await page.locator("text=PAIR THIS DEVICE").waitFor({ timeout: 15000 });
    out.hashAtLoad = await page.evaluate(() => location.hash);
    out.cardText = await page.locator("section").first().innerText();
    await page.locator("button", { hasText: /^PAIR$/ }).click();
    await page.waitForURL(/\/remote$/, { timeout: 15000 });
    await page.locator("[data-phase='ready']").waitFor({ timeout: 15000 });
    out.header = await page.locator(".phone-head").innerText();
    out.token = await page.evaluate(() => localStorage.getItem("mv.remote.token"));
    out.sw = await page.evaluate(async () => {
      const reg = await Promise.race([navigator.serviceWorker.ready, new Promise((r) => setTimeout(() => r(null), 10000))]);
      const sw = reg && reg.active;
      if (!sw) return null;
      if (sw.state !== "activated") {
        await new Promise((r) => {
          sw.addEventListener("statechange", () => sw.state === "activated" && r(null));
          setTimeout(r, 10000);
        });
      }
      return sw.state;
    });
  } else if (step === "open") {
    await page.goto(url);
    await page.locator("[data-phase]:not([data-phase='loading'])").waitFor({ timeout: 15000 });
    out.phase = await page.locator("[data-phase]").getAttribute("data-phase");
    out.token = await page.evaluate(() => localStorage.getItem("mv.remote.token"));
  } else if (step === "offline") {
    const res = await page.goto(url);
    out.status = res ? res.status() : 0;
    out.text = await page.locator("body").innerText();
  }
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
  out.logs = logs;
  if (page) out.html = (await page.content().catch(() => "")).slice(0, 3000);
} finally {
  await context.close();
}
console.log(JSON.stringify(out));
