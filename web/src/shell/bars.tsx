import { useState } from "react";
import { useLocation } from "react-router";
import { useStore } from "../client/store";
import { usePoll } from "../client/poll";
import { appStatus, hardwareFeed, modelStatus } from "../client/stores";
import { BlockText, Meter, Sparkline, Spinner, StatusDot } from "../ui/components";
import { clockText, diskSize, levelClass, rate } from "../ui/text";
import { currentEntry, defaultPosition } from "./nav";

export function PageHeader() {
  const { pathname } = useLocation();
  const e = currentEntry(pathname);
  return (
    <header className="page-header">
      <BlockText text={e.name} size={9} />
      <div className="ph-meta">
        <span className="dim num">// {String(defaultPosition(e.path)).padStart(2, "0")}</span>
        <span className="ph-sub muted">{e.subtitle}</span>
      </div>
    </header>
  );
}

const pct = (v: number) => `${Math.round(Math.min(1, Math.max(0, v)) * 100)}%`;
const G = (bytes: number) => `${Math.round(bytes / 2 ** 30)}G`;

export function HardwareBar() {
  const hw = useStore(hardwareFeed);
  const s = hw.snap;
  if (!s) {
    return (
      <div className="hw-bar" role="status" aria-label="Hardware monitor">
        <span className="hw-cell">
          <span className="eyebrow">HARDWARE</span> <span className="dim">sampling…</span>
        </span>
      </div>
    );
  }
  const cpu = s.cpu_total ?? 0;
  const ram = s.ram_total > 0 ? s.ram_used / s.ram_total : 0;
  const disk = s.disk_total > 0 ? 1 - s.disk_free / s.disk_total : 0;
  const net = hw.down.map((d, i) => d + (hw.up[i] ?? 0)).slice(-12);
  const netMax = Math.max(1e-9, ...net);
  const bat = s.battery;
  const batLevel = bat?.level ?? 0;
  const batColour = bat && (bat.charging || batLevel > 0.5) ? "var(--mint)" : batLevel > 0.2 ? "var(--amber)" : "var(--red)";
  return (
    <div className="hw-bar" role="status" aria-label="Hardware monitor">
      <span className="hw-cell">
        <span className="eyebrow">CPU</span>
        <span className="hw-spark">
          <Sparkline values={s.cpu_per_core.map((v) => v ?? 0)} max={1} height={14} fill={false} />
        </span>
        <span className={`num ${levelClass(cpu)}`}>{pct(cpu)}</span>
      </span>
      {typeof s.gpu === "number" && (
        <span className="hw-cell">
          <span className="eyebrow">GPU</span>
          <span className="hw-spark">
            <Sparkline values={hw.gpu.slice(-12)} max={1} height={14} fill={false} />
          </span>
          <span className={`num ${levelClass(s.gpu)}`}>{pct(s.gpu)}</span>
        </span>
      )}
      <span className="hw-cell">
        <span className="eyebrow">RAM</span>
        <Meter value={ram} width={10} />
        <span className="num">
          {G(s.ram_used)}/{G(s.ram_total)}
        </span>
      </span>
      <span className="hw-cell">
        <span className="eyebrow">DISK</span>
        <Meter value={disk} width={8} />
        <span className="num">{diskSize(s.disk_free)} free</span>
      </span>
      <span className="hw-cell">
        <span className="eyebrow">NET</span>
        <span className="hw-spark">
          <Sparkline values={net} max={netMax} height={14} color="var(--cyan)" fill={false} />
        </span>
        <span className="num cyan">
          ↓{rate(s.net_down_bps ?? 0)} ↑{rate(s.net_up_bps ?? 0)}
        </span>
      </span>
      {bat && (
        <span className="hw-cell">
          <span className="eyebrow">{bat.charging ? "PWR ⚡" : "PWR"}</span>
          <Meter value={batLevel} width={6} color={batColour} />
          <span className={`num ${levelClass(batLevel)}`}>{pct(batLevel)}</span>
        </span>
      )}
    </div>
  );
}

function useClock(): Date {
  const [now, setNow] = useState(() => new Date());
  usePoll(() => setNow(new Date()), 1000, { now: false });
  return now;
}

export function StatusBar() {
  const app = useStore(appStatus);
  const modelCount = useStore(modelStatus, (m) => m.models.length);
  const now = useClock();
  const online = app.status?.connected === true;
  const endpoint = (app.status?.endpoint ?? "").replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
  const n = app.agentsActive;
  return (
    <footer className="status-bar" aria-label="Status">
      <span className="sb-brand">MORROWVANE</span>
      <span className="sb-seg">
        <StatusDot online={online} /> <span className={online ? "mint" : "amber"}>{online ? "ONLINE" : "OFFLINE"}</span>
        {endpoint && <span className="dim"> {endpoint}</span>}
      </span>
      <span className="sb-seg">MODELS {modelCount}</span>
      <span className="sb-seg">
        {n > 0 ? (
          <span className="violet">
            <Spinner color="var(--violet)" /> {n} {n === 1 ? "AGENT" : "AGENTS"} ACTIVE
          </span>
        ) : (
          <span className="dim">AGENTS IDLE</span>
        )}
      </span>
      {app.chatBusy && (
        <span className="sb-seg cyan">
          <Spinner color="var(--cyan)" /> GENERATING
        </span>
      )}
      {app.pulling && (
        <span className="sb-seg amber">
          <Spinner color="var(--amber)" /> DOWNLOADING
        </span>
      )}
      <span className="sb-clock num">{clockText(now)}</span>
    </footer>
  );
}
