import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackEnd, type Emit } from "../../testing/fakeBackEnd";
import { button, click, renderAt, settle } from "../../testing/render";
import { FeedbackSheet, reportParts, versionOf } from "./FeedbackSheet";
import { PlatformOverlays, SETUP_DELAY_MS, UPDATE_DELAY_MS } from "./Overlays";
import { crash, sheet, updates } from "./platform";
import { downloadMinutes, SetupSheet, type SetupStatus } from "./SetupSheet";

let unmount = () => {};
const fresh = updates.get();
beforeEach(() => {
  updates.set(fresh);
  crash.set(null);
  sheet.set({ kind: null, fromCrash: false });
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

const status = (extra: Partial<SetupStatus> = {}): SetupStatus => ({
  os: "linux",
  installed: false,
  install_path: null,
  running: false,
  version: null,
  endpoint: "http://127.0.0.1:11434",
  model_count: 0,
  ram_gb: 15.9,
  picks: [
    { id: "gemma4:e4b", size: "6.6 GB", why: "fast" },
    { id: "qwen3.5:4b", size: "3.3 GB", why: "light" },
  ],
  cloud_configured: false,
  setup_done: false,
  can_auto_install: false,
  install_command: "curl -fsSL https://ollama.com/install.sh | sh",
  download_page: "https://ollama.com/download",
  ...extra,
});
const info = { available: true, current: "0.2.8", version: "0.3.0", notes: "Faster.", pub_date: null, self_update: true, download_page: "https://x/vesk/" };

describe("platform overlays at start", () => {
  it("a pending crash report holds back the setup sheet; the update check runs after 3.5 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const sent = fakeBackEnd({
      crash_pending: () => ({ file: "crash-1-2.txt", at: "x", text: "panic: boom" }),
      setup_status: () => status(),
      get_setting: () => null,
      update_check: () => info,
    });
    const r = await renderAt(<PlatformOverlays />, "/chat");
    unmount = r.unmount;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(UPDATE_DELAY_MS + 100);
    });
    await settle();
    expect(r.host.textContent).toContain("Morrowvane crashed last time.");
    expect(sent.some((m) => m.cmd === "setup_status")).toBe(false);
    expect(r.host.textContent).toContain("v0.3.0 is available");
    expect(r.host.textContent).toContain("(you have v0.2.8)");
  });

  it("stores setup_done without a sheet when a cloud provider is there, and opens it otherwise", async () => {
    for (const [st, opens] of [
      [status({ cloud_configured: true }), false],
      [status({ installed: true, running: true, model_count: 2 }), false],
      [status(), true],
    ] as [SetupStatus, boolean][]) {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      sheet.set({ kind: null, fromCrash: false });
      const sent = fakeBackEnd({ crash_pending: () => null, setup_status: () => st, set_setting: () => null, get_setting: () => false });
      const r = await renderAt(<PlatformOverlays />, "/");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(SETUP_DELAY_MS + 100);
      });
      await settle();
      expect(sheet.get().kind === "setup").toBe(opens);
      expect(sent.some((m) => m.cmd === "set_setting" && m.args.key === "setup_done")).toBe(!opens);
      r.unmount();
      vi.useRealTimers();
    }
  });

  it("installs an update with progress and offers the restart", async () => {
    const sent = fakeBackEnd({
      crash_pending: () => null,
      update_install: (a: Record<string, unknown>, emit: Emit) => {
        emit(a.onEvent, { type: "progress", downloaded: 500000, total: 1000000 });
        emit(a.onEvent, { type: "installing" });
        emit(a.onEvent, { type: "done" });
        return null;
      },
      update_restart: () => null,
    });
    updates.patch({ info });
    const r = await renderAt(<PlatformOverlays />, "/");
    unmount = r.unmount;
    await click(button(r.host, "DOWNLOAD + INSTALL"));
    await settle();
    expect(r.host.textContent).toContain("✓ v0.3.0 installed. Restart to finish.");
    await click(button(r.host, "RESTART NOW"));
    expect(sent.map((m) => m.cmd)).toContain("update_restart");
  });

  it("shows an install failure, the .deb note when it cannot update itself, and hides a dismissed version", async () => {
    fakeBackEnd({ crash_pending: () => null, update_install: () => { throw new Error("Update failed: the package's signature does not match it."); } });
    updates.patch({ info });
    const r = await renderAt(<PlatformOverlays />, "/");
    unmount = r.unmount;
    await click(button(r.host, "DOWNLOAD + INSTALL"));
    await settle();
    expect(r.host.textContent).toContain("✗ Update failed: the package's signature does not match it.");
    act(() => updates.patch({ phase: "idle", info: { ...info, self_update: false } }));
    expect(r.host.textContent).toContain("OPEN DOWNLOAD PAGE ↗");
    expect(r.host.textContent).toContain("This install (a Linux .deb) cannot update itself");
    await click(r.host.querySelector("[aria-label=Dismiss]"));
    expect(r.host.textContent).toBe("");
  });
});

describe("feedback sheet", () => {
  it("builds the report from kind, message, diagnostics and crash", () => {
    expect(versionOf("Morrowvane Vesk Edition 0.2.8\nlinux")).toBe("0.2.8");
    expect(versionOf("nothing")).toBe("?");
    expect(reportParts({ kind: "IDEA", message: "  more  ", diagnostics: null, crashText: null }).report).toBe("Morrowvane Vesk IDEA · v?\n\nmore\n\n(diagnostics off)");
    expect(reportParts({ kind: "CRASH", message: "", diagnostics: "Morrowvane Vesk Edition 0.2.8", crashText: "panic" }).report).toBe(
      "Morrowvane Vesk CRASH · v0.2.8\n\n(no message)\n\n--- diagnostics ---\nMorrowvane Vesk Edition 0.2.8\n\n--- crash report ---\npanic",
    );
  });

  it("sends a crash report by mail and dismisses it", async () => {
    crash.set({ file: "crash-1-2.txt", at: "x", text: "panic: boom" });
    const sent = fakeBackEnd({
      feedback_diagnostics: () => "Morrowvane Vesk Edition 0.2.8\nlinux",
      feedback_mail: () => ({ path: "/home/u/.local/share/morrowvane/reports/Morrowvane-report-1.txt" }),
      crash_dismiss: () => null,
    });
    const r = await renderAt(<FeedbackSheet fromCrash onClose={() => {}} />, "/agents");
    unmount = r.unmount;
    await settle();
    expect(sent.find((m) => m.cmd === "feedback_diagnostics")!.args).toEqual({ page: "/agents" });
    expect(r.host.querySelector("[role=dialog]")?.textContent).toContain("--- crash report ---");
    await click(button(r.host, "✉ SEND WITH MAIL"));
    await settle();
    const mail = sent.find((m) => m.cmd === "feedback_mail")!.args;
    expect(mail.subject).toBe("Morrowvane Vesk CRASH · v0.2.8");
    expect(mail.isCrash).toBe(true);
    expect(crash.get()).toBe(null);
    expect(r.host.textContent).toContain("Mail draft opened");
    expect(button(r.host, "SHOW FILE")).toBeTruthy();
  });

  it("saves the report where the save dialog says", async () => {
    const sent = fakeBackEnd({
      feedback_diagnostics: () => "Morrowvane Vesk Edition 0.2.8",
      "plugin:dialog|save": () => "/home/u/Morrowvane-report.txt",
      platform_save_text: (a) => a.path,
    });
    const r = await renderAt(<FeedbackSheet fromCrash={false} onClose={() => {}} />, "/");
    unmount = r.unmount;
    await settle();
    await click(button(r.host, "SAVE REPORT…"));
    await settle();
    expect(sent.find((m) => m.cmd === "platform_save_text")!.args.path).toBe("/home/u/Morrowvane-report.txt");
    expect(r.host.textContent).toContain("saved Morrowvane-report.txt. Attach it to an email to feedback@morrowvane.app");
  });

  it("needs a message unless a crash is attached", async () => {
    fakeBackEnd({ feedback_diagnostics: () => { throw new Error("no runtime"); } });
    const r = await renderAt(<FeedbackSheet fromCrash={false} onClose={() => {}} />, "/");
    unmount = r.unmount;
    await settle();
    expect(button(r.host, "✉ SEND WITH MAIL")?.disabled).toBe(true);
    expect(r.host.textContent).toContain("(could not collect diagnostics: no runtime)");
  });
});

describe("setup sheet (Linux)", () => {
  it("times a model download", () => {
    expect(downloadMinutes("6.6 GB")).toBe(5);
    expect(downloadMinutes("1 GB")).toBe(1);
    expect(downloadMinutes(undefined)).toBe(4);
  });

  it("shows the install command instead of an installer and starts an installed runtime", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let running = false;
    let installed = false;
    const sent = fakeBackEnd({
      setup_status: () => status({ installed, running, install_path: installed ? "/usr/local/bin/ollama" : null }),
      setup_start_ollama: () => {
        running = true;
        return null;
      },
      list_all_models: () => [],
      list_models: () => [],
      ollama_status: () => ({ connected: running }),
    });
    const r = await renderAt(<SetupSheet onClose={() => {}} />, "/");
    unmount = r.unmount;
    await settle();
    expect(r.host.textContent).toContain("curl -fsSL https://ollama.com/install.sh | sh");
    expect(r.host.textContent).toContain("Morrowvane never runs this for you");
    expect(button(r.host, "START OLLAMA")?.disabled).toBe(true);
    expect(r.host.textContent).toContain("0 of 3 done · about 7 min left");
    installed = true;
    await click(button(r.host, "CHECK AGAIN"));
    expect(r.host.textContent).toContain("✓ installed · /usr/local/bin/ollama");
    await click(button(r.host, "START OLLAMA"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2100);
    });
    await settle();
    expect(r.host.textContent).toContain("✓ running at http://127.0.0.1:11434");
    expect(sent.some((m) => m.cmd === "setup_install_ollama")).toBe(false);
  });
});
