// The performance dashboard: the machine and model spending, live.
import { useEffect, useState } from "react";
import { cost, money, tokens } from "../../client/format";
import { usePoll } from "../../client/poll";
import { useStore } from "../../client/store";
import { appStatus, hardwareFeed, modelStatus, refreshUsage, startHardwareFeed, usageFeed } from "../../client/stores";
import { Meter, Panel, Sparkline } from "../../ui/components";
import { clockText, diskSize, gib, levelClass, percent, rate } from "../../ui/text";
import { dateText, statusChip } from "./status";

interface Totals {
  input: number;
  output: number;
  tokens: number;
  calls: number;
  cost: number | null;
  unpriced: number;
  api_equivalent: number | null;
  estimated: boolean;
  estimate_note: string;
}
interface ModelRow {
  provider: string;
  model: string;
  totals: Totals;
}
interface Summary {
  today?: Totals;
  week?: Totals;
  models?: ModelRow[];
}

function CostLine({ label, t }: { label: string; t: Totals | undefined }) {
  if (!t) return null;
  let sub = `${tokens(t.tokens)} tok · ${t.calls} calls`;
  if (t.api_equivalent && t.api_equivalent > 0) sub += ` · ${money(t.api_equivalent)} API-eq.`;
  const unpriced = t.unpriced > 0 ? ` · ${t.unpriced} unpriced` : "";
  return (
    <div className="perf-cost">
      <span className="perf-label">{label}</span>{" "}
      <span className="perf-money" title={t.estimate_note ? `Estimate: ${t.estimate_note}` : undefined}>
        {cost(t.cost ?? 0, t.estimated)}
      </span>{" "}
      <span className="perf-sub">
        {sub}
        {unpriced && <span className="warn">{unpriced}</span>}
      </span>
    </div>
  );
}

export function PerformancePage() {
  const hw = useStore(hardwareFeed);
  const app = useStore(appStatus);
  const models = useStore(modelStatus);
  const usage = useStore(usageFeed);
  const [now, setNow] = useState(() => new Date());
  useEffect(() => startHardwareFeed(), []);
  usePoll(() => setNow(new Date()), 1000);
  usePoll(() => void refreshUsage(), 4000);

  const snap = hw.snap;
  const memory = snap && snap.ram_total > 0 ? snap.ram_used / snap.ram_total : null;
  const chip = statusChip({
    runtimeKnown: app.status !== null,
    runtimeConnected: app.status?.connected ?? false,
    cpu: snap?.cpu_total ?? null,
    memory,
    chatBusy: app.chatBusy,
    agentsActive: app.agentsActive,
  });
  const summary = (usage.summary ?? null) as Summary | null;
  const dash = "–";

  return (
    <div className="perf">
      <Panel className={`perf-strip ${chip.colour}`} glow>
        <span className="perf-chip">SYSTEM STATUS</span> <span className={chip.colour}>{chip.label}</span>{" "}
        <span className="perf-reason">{chip.reason}</span>
        <span className="perf-clock">
          {clockText(now)} · {dateText(now)}
        </span>
        <div className="perf-kpis">
          <span>
            CPU <b className={snap?.cpu_total != null ? levelClass(snap.cpu_total) : ""}>{snap?.cpu_total != null ? percent(snap.cpu_total) : dash}</b>
          </span>
          <span>
            RAM <b className={memory !== null ? levelClass(memory) : ""}>{memory !== null ? percent(memory) : dash}</b>
          </span>
          <span>DISK FREE <b>{snap ? diskSize(snap.disk_free) : dash}</b></span>
          <span>NET ↓ <b>{snap?.net_down_bps != null ? rate(snap.net_down_bps) : dash}</b></span>
          <span>AGENTS <b>{app.agentsActive}</b></span>
          <span>MODELS <b>{models.models.length}</b></span>
        </div>
      </Panel>
      <Panel title="COST" accent="var(--amber)">
        {!summary ? (
          <p>loading…</p>
        ) : (
          <>
            <CostLine label="TODAY" t={summary.today} />
            <CostLine label="THIS WEEK" t={summary.week} />
            {(summary.models ?? []).length === 0 ? (
              <p className="perf-sub">no model calls recorded yet</p>
            ) : (
              <table className="perf-table">
                <thead>
                  <tr>
                    <th>PROVIDER</th>
                    <th>MODEL (7 DAYS)</th>
                    <th>IN</th>
                    <th>OUT</th>
                    <th>COST</th>
                  </tr>
                </thead>
                <tbody>
                  {(summary.models ?? []).slice(0, 12).map((m) => (
                    <tr key={`${m.provider}/${m.model}`} className={m.totals.unpriced > 0 ? "warn" : ""}>
                      <td>{m.provider}</td>
                      <td title={m.model}>{m.model.includes("/") ? m.model.slice(m.model.indexOf("/") + 1) : m.model}</td>
                      <td>{tokens(m.totals.input)}</td>
                      <td>{tokens(m.totals.output)}</td>
                      <td>
                        {m.totals.unpriced > 0 && !(m.totals.cost ?? 0) ? "price not set" : cost(m.totals.cost ?? 0, m.totals.estimated)}
                        {m.totals.api_equivalent ? ` (${money(m.totals.api_equivalent)} API-eq.)` : ""}
                        {m.totals.unpriced > 0 && (m.totals.cost ?? 0) > 0 ? " + unpriced" : ""}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
        <p className="perf-note">
          local ollama calls are $0. cloud cost = what the provider reports, else tokens × the price you set in Settings › Model
          prices, else the provider's list price (≈, hover for the source and date). claude code / codex on a subscription show
          API-equivalent cost, not money spent.
        </p>
      </Panel>
      <Panel title="CPU CORES">
        {!snap ? (
          <p>sampling…</p>
        ) : (
          snap.cpu_per_core.map((v, i) => (
            <div key={i} className="perf-core">
              C{String(i).padStart(2, "0")} <Meter value={v ?? 0} width={22} />{" "}
              <span className={levelClass(v ?? 0)}>{percent(v ?? 0)}</span>
            </div>
          ))
        )}
      </Panel>
      <Panel title="SYSTEM" accent="var(--cyan)">
        <dl className="perf-facts">
          <dt>OS</dt>
          <dd>{snap?.os ?? dash}</dd>
          <dt>CPU</dt>
          <dd>{snap?.cpu_name ?? dash}</dd>
          <dt>CORES</dt>
          <dd>{snap ? snap.cpu_per_core.length : dash}</dd>
          <dt>MEMORY</dt>
          <dd>{snap ? `${gib(snap.ram_used)} used of ${gib(snap.ram_total)}` : dash}</dd>
          <dt>DISK</dt>
          <dd>
            {snap ? `${diskSize(snap.disk_free)} free of ${diskSize(snap.disk_total)} ` : dash}
            {snap && snap.disk_total > 0 && <Meter value={1 - snap.disk_free / snap.disk_total} width={10} />}
          </dd>
          <dt>GPU</dt>
          <dd>{snap?.gpu != null ? percent(snap.gpu) : "n/a"}</dd>
          {snap?.battery && (
            <>
              <dt>BATTERY</dt>
              <dd>
                {percent(snap.battery.level ?? 0)}
                {snap.battery.charging ? " ⚡ charging" : ""}
              </dd>
            </>
          )}
          <dt>OLLAMA</dt>
          <dd>{app.status?.connected ? `v${app.status.version ?? "?"}` : "offline"}</dd>
        </dl>
      </Panel>
      <div className="perf-tiles">
        <Panel title="CPU · 90 s">
          <Sparkline values={hw.cpu} max={1} height={52} />
        </Panel>
        <Panel title="MEMORY · 90 s" accent="var(--violet)">
          <Sparkline values={hw.ram} max={1} height={52} color="var(--violet)" />
        </Panel>
        {snap?.gpu != null && (
          <Panel title="GPU · 90 s" accent="var(--amber)">
            <Sparkline values={hw.gpu} max={1} height={52} color="var(--amber)" />
          </Panel>
        )}
        <Panel title="NET DOWN" accent="var(--cyan)">
          <Sparkline values={hw.down} height={52} color="var(--cyan)" />
          <span>{snap?.net_down_bps != null ? `${rate(snap.net_down_bps)}/s` : dash}</span>
        </Panel>
        <Panel title="NET UP" accent="var(--cyan)">
          <Sparkline values={hw.up} height={52} color="var(--cyan)" />
          <span>{snap?.net_up_bps != null ? `${rate(snap.net_up_bps)}/s` : dash}</span>
        </Panel>
      </div>
    </div>
  );
}
