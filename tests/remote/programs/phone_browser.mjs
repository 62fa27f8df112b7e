// Headless Chromium as the phone, for the phone server's tests. Run inside the phone's network
// namespace with HOME holding an NSS database that trusts the test CA.
//
//   node phone_browser.mjs pair    PROFILE URL   -> opens URL (/pair#code), presses PAIR, waits
//                                                  for /remote to be ready and its service
//                                                  worker to be active
//   node phone_browser.mjs open    PROFILE URL   -> opens URL (/remote) and gives its phase
//   node phone_browser.mjs offline PROFILE URL   -> opens URL while the computer is gone
//   node phone_browser.mjs walk    PROFILE URL   -> the tabs on a paired phone (URL /remote):
//                                                  starts an own-branch run, approves its
//                                                  write, undoes a hunk, commits and pushes,
//                                                  follows it up, looks at HOME, chats
//                                                  and stops the answer
//   node phone_browser.mjs delete  PROFILE URL   -> deletes the two runs from AGENTS
//   node phone_browser.mjs gates   PROFILE URL   -> APPROVE with a flow's shell step and an
//                                                  agent's command waiting: tries to allow
//                                                  the shell step through the API, denies it
//                                                  with its card, approves the command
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

const tab = (page, name) => page.locator("nav.phone-tabs button", { hasText: new RegExp(`^${name}`) });
const chip = (page, text) => page.locator(".phone-bar .chip", { hasText: text });

// Every reply of the phone API the page read, for the test to search.
function recordReplies(page, bodies) {
  page.on("response", async (res) => {
    if (!new URL(res.url()).pathname.startsWith("/api/")) return;
    try {
      bodies.push(await res.text());
    } catch {
      // a stream the page cancelled
    }
  });
}

// Opens the phone page of a paired profile; gives the list its replies go into.
async function openReady(page, url) {
  const bodies = [];
  recordReplies(page, bodies);
  await page.goto(url);
  await page.locator("[data-phase='ready']").waitFor({ timeout: 15000 });
  return bodies;
}

// AGENTS: DELETE the newest run, then the next (with its copy), until none is left.
async function removeRuns(page, url, out) {
  const bodies = await openReady(page, url);
  await tab(page, "AGENTS").tap();
  for (let i = 0; i < 2; i += 1) {
    await page.locator(".phone-run").first().tap();
    await page.locator(".phone-bar button", { hasText: /^DELETE$/ }).tap();
    const copy = page.locator(".phone-confirm label.check input");
    if (await copy.count()) await copy.check();
    await page.locator("button", { hasText: "DELETE RUN" }).tap();
    await page.locator("text=NEW AGENT").waitFor({ timeout: 15000 });
  }
  await page.locator("text=No agent sessions yet.").waitFor({ timeout: 15000 });
  out.replies = bodies;
}

async function walk(page, url, out) {
  const bodies = await openReady(page, url);
  // The bar of tabs stands on the screen's bottom edge, on a short tab as on a long one.
  const tabsGap = () => page.evaluate(() => Math.round(innerHeight - document.querySelector("nav.phone-tabs").getBoundingClientRect().bottom));
  out.tabsGap = [await tabsGap()];

  // AGENTS: an own-branch run of the built-in agent on the saved project.
  await tab(page, "AGENTS").tap();
  await page.locator("text=NEW AGENT").waitFor({ timeout: 15000 });
  await page.locator("label.check", { hasText: "OWN BRANCH" }).locator("input").check();
  await page.locator("textarea[placeholder='Describe the task…']").fill("Write the greeting");
  await page.locator("button", { hasText: "START AGENT" }).waitFor({ state: "visible" });
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.includes("START AGENT") && !b.disabled), null, { timeout: 15000 });
  await page.locator("button", { hasText: "START AGENT" }).tap();

  // It asks before writing: the banner leads to APPROVE, whose card allows it.
  await page.locator("button", { hasText: "✋ THE AGENT IS WAITING FOR YOUR APPROVAL →" }).waitFor({ timeout: 30000 });
  out.whileWaiting = await page.locator(".phone-watch").innerText();
  await page.locator("button", { hasText: "✋ THE AGENT IS WAITING FOR YOUR APPROVAL →" }).tap();
  await page.locator(".phone-approval").first().waitFor({ timeout: 15000 });
  out.approveBadge = await tab(page, "APPROVE").innerText();
  out.approval = await page.locator(".phone-approve section").first().innerText();
  await page.locator("button", { hasText: "✓ APPROVE" }).first().tap();
  await page.locator("text=Nothing is waiting for you.").waitFor({ timeout: 15000 });

  // Back to the run: it ends done, its events shown.
  await tab(page, "AGENTS").tap();
  await page.locator(".phone-run").first().tap();
  await chip(page, "done").waitFor({ timeout: 30000 });
  out.done = await page.locator(".phone-watch").innerText();

  out.at = 'REVIEW CHANG';
  // REVIEW CHANGES: the first of the run's two hunks is undone.
  await page.locator("button", { hasText: "REVIEW CHANGES" }).tap();
  await page.waitForFunction((n) => document.querySelectorAll(".ag-review .ag-rv-hunk").length === n, 2, { timeout: 15000 });
  await page.locator(".ag-review button", { hasText: "✗ UNDO HUNK" }).first().tap();
  await page.waitForFunction((n) => document.querySelectorAll(".ag-review .ag-rv-hunk").length === n, 1, { timeout: 15000 });
  out.review = await page.locator(".ag-review").innerText();
  await page.locator(".ag-review button", { hasText: "CLOSE" }).tap();

  out.at = 'SHIP:';
  // SHIP: COMMIT + PUSH, confirmed.
  await page.locator("button", { hasText: /^SHIP$/ }).tap();
  const ship = page.locator(".ag-ship");
  await ship.locator("button", { hasText: /^COMMIT$/ }).waitFor({ timeout: 15000 });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll(".ag-ship button")].find((x) => x.textContent.trim() === "COMMIT");
    return b && !b.disabled;
  }, null, { timeout: 15000 });
  out.shipText = await ship.innerText();
  for (const action of ["COMMIT + PUSH"]) {
    await ship.locator("button", { hasText: new RegExp(`^${action.replace("+", "\\+")}$`) }).first().tap();
    const confirm = page.locator("[aria-label='Confirm ship']");
    await confirm.waitFor({ timeout: 15000 });
    await confirm.locator("button", { hasText: new RegExp(`^${action.replace("+", "\\+")}$`) }).tap();
    await confirm.waitFor({ state: "detached", timeout: 30000 });
    await page.locator(".ag-ship-result").waitFor({ timeout: 30000 });
    out[`ship ${action}`] = await page.locator(".ag-ship").innerText();
  }
  await page.locator(".ag-ship-result", { hasText: "Pushed" }).waitFor({ timeout: 30000 });
  out.shipped = await page.locator(".ag-ship-result").innerText();
  await ship.locator("button", { hasText: "CLOSE" }).tap();

  out.at = 'A follow-up';
  // A follow-up is watched until it ends too.
  await page.locator("textarea[aria-label='Follow-up']").fill("Now say goodbye too");
  await page.locator("button", { hasText: "SEND ↵" }).tap();
  await page.locator(".phone-watch", { hasText: "Now say goodbye too" }).waitFor({ timeout: 30000 });
  // The first run's "done" can still be on screen when the follow-up starts: wait for the
  // follow-up's own answer, then for the run to be done again.
  await page.locator(".phone-watch", { hasText: "said goodbye" }).waitFor({ timeout: 30000 });
  await chip(page, "done").waitFor({ timeout: 30000 });
  out.followUp = await page.locator(".phone-watch").innerText();

  out.at = 'HOME:';
  // HOME: the cost tile and both runs.
  await tab(page, "HOME").tap();
  await page.locator(".phone-run").nth(1).waitFor({ timeout: 15000 });
  out.home = await page.locator(".phone-home").innerText();

  out.at = 'CHAT:';
  // CHAT: an answer streams in; STOP ends it.
  await tab(page, "CHAT").tap();
  await page.locator("textarea[aria-label='Message']").fill("Hello there");
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "SEND" && !b.disabled), null, { timeout: 15000 });
  await page.locator("button", { hasText: /^SEND$/ }).tap();
  await page.locator(".phone-msg.assistant", { hasText: "Hel" }).waitFor({ timeout: 15000 });
  await page.locator("button", { hasText: /^STOP$/ }).tap();
  await page.locator("button", { hasText: /^SEND$/ }).waitFor({ timeout: 15000 });
  out.chat = await page.locator(".phone-chat").innerText();
  out.tabsGap.push(await tabsGap());

  out.replies = bodies;
}
// APPROVE: the shell step's card can only deny it; allowing it through the API is refused.
async function gates(page, url, out) {
  const bodies = await openReady(page, url);
  await tab(page, "APPROVE").tap();
  await page.waitForFunction(() => document.querySelectorAll(".phone-approval").length === 2, null, { timeout: 15000 });
  const shell = page.locator(".phone-approval", { hasText: "Approve shell steps on the computer." });
  out.shellCard = await shell.innerText();
  out.shellApproveButtons = await shell.locator("button", { hasText: "✓ APPROVE" }).count();
  const shellId = await shell.getAttribute("data-id");
  out.allowShell = await page.evaluate(async (id) => {
    const res = await fetch("/api/approvals/resolve", {
      method: "POST",
      headers: { authorization: `Bearer ${localStorage.getItem("mv.remote.token")}`, "content-type": "application/json" },
      body: JSON.stringify({ id, allow: true }),
    });
    return { status: res.status, body: await res.text() };
  }, shellId);
  await shell.locator("button", { hasText: "✗ DENY" }).tap();
  await page.waitForFunction(() => document.querySelectorAll(".phone-approval").length === 1, null, { timeout: 15000 });
  const command = page.locator(".phone-approval").first();
  out.commandCard = await command.innerText();
  await command.locator("button", { hasText: "✓ APPROVE" }).tap();
  await page.locator("text=Nothing is waiting for you.").waitFor({ timeout: 15000 });
  out.replies = bodies;
}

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
  } else if (step === "walk") {
    await walk(page, url, out);
  } else if (step === "delete") {
    await removeRuns(page, url, out);
  } else if (step === "gates") {
    await gates(page, url, out);
  } else if (step === "offline") {
    const res = await page.goto(url);
    out.status = res ? res.status() : 0;
    out.text = await page.locator("body").innerText();
  }
} catch (e) {
  out.error = String(e && e.message ? e.message : e);
  out.logs = logs.slice(0, 6).map((l) => l.slice(0, 400));
  if (page) out.html = (await page.content().catch(() => "")).slice(0, 3000);
} finally {
  await context.close();
}
console.log(JSON.stringify(out));
