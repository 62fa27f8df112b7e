import { useEffect, type ReactNode } from "react";
import { Outlet, useLocation, useNavigate } from "react-router";
import { loadAppearance } from "../appearance/appearance";
import { isPhoneRoute, listen, mode } from "../client/index";
import { useStore } from "../client/store";
import { startHardwareFeed, startModelStatusFeed, startStatusFeed } from "../client/stores";
import { appearance, lightTheme } from "../appearance/appearance";
import { Backdrop, ScreenEffects } from "../backdrop/Backdrop";
import { newerBuildServed, watchStamp } from "./buildStamp";
import { HardwareBar, PageHeader, StatusBar } from "./bars";
import { PlatformOverlays } from "./overlays/Overlays";
import { SavingBanner } from "./SavingBanner";
import { windowTitle } from "./nav";
import { shortcutTarget } from "./shortcuts";
import { loadSidebar, sidebar, visiblePages } from "./sidebarState";
import { Sidebar } from "./Sidebar";
import { TerminalDock } from "./terminal/TerminalDock";

/** The desktop frame around every page. */
function Frame({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const look = useStore(appearance);
  const light = useStore(lightTheme);

  useEffect(() => {
    void loadAppearance();
    void loadSidebar();
    const stopHw = startHardwareFeed();
    const stopModels = startModelStatusFeed();
    const stopStatus = startStatusFeed();
    return () => {
      stopHw();
      stopModels();
      stopStatus();
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = shortcutTarget(e, visiblePages(sidebar.get()));
      if (!target) return;
      e.preventDefault();
      e.stopPropagation();
      void navigate(target);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate]);

  useEffect(() => {
    const offNav = listen("platform://navigate", (p) => {
      if (typeof p === "string" && p.startsWith("/")) void navigate(p);
    });
    return () => offNav();
  }, [navigate]);

  return (
    <>
      <Backdrop />
      <div className="frame">
        <Sidebar />
        <div className="main-col">
          {look.hardwareBar && <HardwareBar />}
          <PageHeader />
          <PlatformOverlays />
          <SavingBanner />
          <main className="page" id="page">
            {children}
          </main>
          <TerminalDock />
          <StatusBar />
        </div>
      </div>
      <ScreenEffects light={light} />
    </>
  );
}

export function Shell() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const phone = mode() === "phone";

  useEffect(() => {
    // A phone that opens any address lands on the phone page.
    if (phone && !isPhoneRoute(pathname)) void navigate("/remote", { replace: true });
    // Only at start.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => watchStamp(), []);

  useEffect(() => {
    document.title = windowTitle(pathname);
    // A newer build is served: this navigation loads it rather than routing inside the old one.
    if (newerBuildServed()) window.location.assign(window.location.href);
  }, [pathname]);

  const bare = pathname.replace(/\/+$/, "") === "/quick" || isPhoneRoute(pathname) || phone;
  useEffect(() => {
    if (bare && pathname.replace(/\/+$/, "") === "/quick") void loadAppearance();
  }, [bare, pathname]);

  if (bare) return <Outlet />;
  return (
    <Frame>
      <Outlet />
    </Frame>
  );
}
