// The platform overlays of the desktop frame: the update card, the crash prompt, and the setup
// and feedback sheets, with the start-up decisions (a pending crash report, first-run setup,
// the update check on launch).

import { useEffect, type ReactNode } from "react";
import { useLocation } from "react-router";
import { call, listen } from "../../client/index";
import { setSetting } from "../../client/core";
import { useStore } from "../../client/store";
import { Spinner } from "../../ui/components";
import { FeedbackSheet } from "./FeedbackSheet";
import {
  bar,
  checkForUpdates,
  checkUpdatesOnLaunch,
  closeSheet,
  crash,
  dismissCrash,
  dismissUpdate,
  installUpdate,
  loadCrash,
  openExternal,
  openFeedback,
  openSetup,
  restartToUpdate,
  sheet,
  updates,
} from "./platform";
import { SetupSheet, type SetupStatus } from "./SetupSheet";

export const SETUP_DELAY_MS = 1200;
export const UPDATE_DELAY_MS = 3500;

export function UpdateStatus({ askCheck = false }: { askCheck?: boolean }) {
  const u = useStore(updates);
  const info = u.info;
  const busy = u.checking || u.phase === "downloading" || u.phase === "installing";
  let main: ReactNode = null;
  if (u.phase === "ready") {
    main = (
      <>
        <span className="mint">✓ v{info?.version?.replace(/^v/, "")} installed. Restart to finish.</span>{" "}
        <button type="button" className="btn" onClick={() => void restartToUpdate()}>
          RESTART NOW
        </button>
      </>
    );
  } else if (u.phase === "downloading") {
    const b = bar(u.done, u.total);
    main = (
      <span>
        <Spinner color="var(--amber)" /> downloading {b.cells} {b.pct}%
        {u.total !== null && ` · ${(u.done / 1e6).toFixed(1)} / ${(u.total / 1e6).toFixed(1)} MB`}
      </span>
    );
  } else if (u.phase === "installing") {
    main = (
      <span>
        <Spinner color="var(--amber)" /> installing…
      </span>
    );
  } else if (info?.available) {
    main = (
      <>
        <span>● v{info.version?.replace(/^v/, "")} is available </span>
        <span className="dim">(you have v{info.current})</span>{" "}
        {info.self_update ? (
          <button type="button" className="btn" onClick={() => void installUpdate()}>
            DOWNLOAD + INSTALL
          </button>
        ) : (
          <button type="button" className="btn" onClick={() => void openExternal(info.download_page)}>
            OPEN DOWNLOAD PAGE ↗
          </button>
        )}
      </>
    );
  } else if (u.checking) {
    main = (
      <span>
        <Spinner /> checking…
      </span>
    );
  } else if (info) {
    main = <span className="mint">✓ up to date · v{info.current}</span>;
  }
  return (
    <div className="update-status">
      <div>{main}</div>
      {u.phase === "error" && <div className="error-line">✗ {u.error}</div>}
      {u.checkError && <div className="dim">○ {u.checkError}</div>}
      {askCheck && (
        <button type="button" className="btn ghost" disabled={busy} onClick={() => void checkForUpdates()}>
          CHECK FOR UPDATES
        </button>
      )}
      {info?.available && u.phase === "idle" && info.notes && <pre className="update-notes">{info.notes}</pre>}
      {info?.available && !info.self_update && (
        <p className="hint">This install (a Linux .deb) cannot update itself: download the new .deb from the page and install it over this one.</p>
      )}
    </div>
  );
}

function UpdateCard() {
  const u = useStore(updates);
  const { pathname } = useLocation();
  const offered = !!u.info?.available && u.info.version !== u.dismissedVersion && pathname.replace(/\/+$/, "") !== "/settings";
  if (!offered && u.phase === "idle") return null;
  return (
    <section className="update-card panel" aria-live="polite" aria-label="Update">
      <div className="eyebrow">
        ┌ UPDATE
        <button type="button" className="btn ghost" aria-label="Dismiss" title="Dismiss until the next version" onClick={dismissUpdate}>
          ×
        </button>
      </div>
      <UpdateStatus />
    </section>
  );
}

function CrashPrompt() {
  const report = useStore(crash);
  const s = useStore(sheet);
  if (!report || s.kind === "feedback") return null;
  return (
    <div className="crash-prompt panel amber" role="alert">
      <span>⚠</span> Morrowvane crashed last time. Sending the crash report helps fix it. You will see exactly what it contains first.{" "}
      <button type="button" className="btn" onClick={() => openFeedback(true)}>
        REVIEW + SEND
      </button>
      <button type="button" className="btn ghost" onClick={() => void dismissCrash()}>
        DISMISS
      </button>
    </div>
  );
}

/** The first-run decision: open the setup sheet unless setup is done or not needed. */
export async function decideSetup(): Promise<void> {
  try {
    const st = await call<SetupStatus>("setup_status");
    if (st.setup_done) return;
    if (st.cloud_configured || (st.installed && st.running && st.model_count > 0)) {
      await setSetting("setup_done", true).catch(() => {});
      return;
    }
    openSetup();
  } catch {
    /* ignored */
  }
}

export function PlatformOverlays() {
  const s = useStore(sheet);
  useEffect(() => {
    let live = true;
    const offCheck = listen("platform://check-updates", () => void checkForUpdates());
    const crashLoaded = loadCrash();
    const setupTimer = setTimeout(() => {
      void crashLoaded.then(() => {
        if (live && !crash.get()) void decideSetup();
      });
    }, SETUP_DELAY_MS);
    const updateTimer = setTimeout(() => {
      void checkUpdatesOnLaunch().then((on) => live && on && void checkForUpdates());
    }, UPDATE_DELAY_MS);
    return () => {
      live = false;
      offCheck();
      clearTimeout(setupTimer);
      clearTimeout(updateTimer);
    };
  }, []);
  return (
    <>
      <UpdateCard />
      <CrashPrompt />
      {s.kind === "setup" && <SetupSheet onClose={closeSheet} />}
      {s.kind === "feedback" && <FeedbackSheet fromCrash={s.fromCrash} onClose={closeSheet} />}
    </>
  );
}
