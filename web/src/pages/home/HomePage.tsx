import { useEffect, useState } from "react";
import { Link } from "react-router";
import { listActivity, listChats } from "../../client/core";
import { cost, tokens } from "../../client/format";
import { useStore } from "../../client/store";
import { appStatus, hardwareFeed, modelStatus, refreshUsage, startHardwareFeed, usageFeed } from "../../client/stores";
import type { ActivityEntry } from "../../client/types";
import { BANNER } from "../../ui/blockfont";
import { Panel, Sparkline, Stat } from "../../ui/components";
import { diskSize, gib, percent, rate } from "../../ui/text";
import { LEVEL_CLASS, timeOfDay } from "../levels";
import { usePoll } from "../../client/poll";
import { useAlive } from "../useAlive";
import { Theater } from "./Theater";
import "./theater.css";

interface Totals {
  tokens: number;
  calls: number;
  cost: number | null;
  unpriced: number;
  api_equivalent: number | null;
  estimated: number;
  estimate_note: string;
}

function todayCost(summary: unknown): { value: string; sub: string; title?: string } | null {
  const t = (summary as { today?: Totals } | null)?.today;
  if (!t || typeof t.tokens !== "number") return null;
  const value = cost(t.cost ?? 0, t.estimated > 0);
  const title = t.estimate_note ? `Estimate: ${t.estimate_note}` : undefined;
  let sub: string;
  if (t.unpriced > 0) sub = `${tokens(t.tokens)} tok · ${t.unpriced} call${t.unpriced === 1 ? "" : "s"} · price not set`;
  else if (t.api_equivalent && t.api_equivalent > 0) sub = `${tokens(t.tokens)} tok · +${cost(t.api_equivalent, false)} API-equivalent`;
  else sub = `${tokens(t.tokens)} tok · ${t.calls} model calls`;
  return title ? { value, sub, title } : { value, sub };
}

export function HomePage() {
  const app = useStore(appStatus);
  const models = useStore(modelStatus);
  const hw = useStore(hardwareFeed);
  const usage = useStore(usageFeed);
  const [chats, setChats] = useState<number | null>(null);
  const [activity, setActivity] = useState<ActivityEntry[] | null>(null);
  const alive = useAlive();

  usePoll(() => {
    listChats().then(
      (c) => alive.current && setChats(c.length),
      () => {},
    );
    listActivity(40).then(
      (a) => alive.current && setActivity(a.slice(-14).reverse()),
      () => {},
    );
  }, 4000);

  useEffect(() => startHardwareFeed(), []);
  usePoll(() => void refreshUsage(), 4000);

  const connected = app.status?.connected === true;
  const s = hw.snap;
  const today = todayCost(usage.summary);
  const net = hw.down.map((d, i) => d + (hw.up[i] ?? 0));

  return (
    <div className="pg home">
      <section className="hero panel glowing" aria-label="Morrowvane">
        <pre className="banner" aria-label="MORROWVANE" role="img">
          {BANNER}
        </pre>
        <div className="hero-side">
          <div className="hero-edition">VESK EDITION</div>
          <div className="hero-tag">
            LOCAL MODELS <span className="dim">·</span> CODING AGENTS <span className="dim">·</span> LOCAL FIRST
          </div>
          <div className="hero-links">
            <Link className="btn" to="/chat">
              ▶ START CHAT
            </Link>
            <Link className="btn violet" to="/agents">
              ⚙ RUN AN AGENT
            </Link>
            <Link className="btn ghost cyan" to="/models">
              ◈ MANAGE MODELS
            </Link>
          </div>
        </div>
      </section>

      <div className="stat-row">
        <Stat label="MODELS INSTALLED" value={connected ? models.models.length : "–"} sub={connected ? "on this machine" : "ollama offline"} />
        <Stat label="TOOL-CAPABLE MODELS" value={models.toolModels ?? "–"} sub="can drive an agent" color="var(--cyan)" />
        <Stat label="CHATS SAVED" value={chats ?? "–"} sub="stored locally" color="var(--violet)" />
        <Stat label="AGENTS ACTIVE" value={app.agentsActive} sub={app.agentsActive > 0 ? "working now" : "idle"} color="var(--amber)" />
        <Stat
          label="TODAY'S COST"
          value={today?.value ?? "–"}
          sub={today?.sub ?? ""}
          color="var(--mint)"
          {...(today?.title ? { valueTitle: today.title } : {})}
        />
      </div>

      <Theater />

      <div className="gauge-row">
        <Stat
          label="CPU"
          value={s ? percent(s.cpu_total ?? 0) : "–"}
          sub={s ? `${s.cpu_per_core.length} cores · ${s.cpu_name}` : "–"}
        >
          <Sparkline values={hw.cpu} max={1} />
        </Stat>
        <Stat
          label="MEMORY"
          value={s ? percent(s.ram_used / Math.max(s.ram_total, 1)) : "–"}
          sub={s ? `${gib(s.ram_used)} of ${gib(s.ram_total)} · disk ${diskSize(s.disk_free)} free` : "–"}
          color="var(--violet)"
        >
          <Sparkline values={hw.ram} max={1} color="var(--violet)" />
        </Stat>
        <Stat
          label="NETWORK"
          value={s ? `↓${rate(s.net_down_bps ?? 0)}` : "–"}
          sub={s ? `↑ ${rate(s.net_up_bps ?? 0)} up` : "–"}
          color="var(--cyan)"
        >
          <Sparkline values={net} color="var(--cyan)" />
        </Stat>
      </div>

      <Panel title="ACTIVITY" accent="var(--cyan)" className="home-activity">
        {activity === null ? (
          <div className="dim">loading…</div>
        ) : activity.length === 0 ? (
          <div className="dim">no activity yet</div>
        ) : (
          <ul className="log-rows">
            {activity.map((e) => (
              <li key={e.id} className="log-row">
                <span className="dim num">{timeOfDay(e.at)}</span>
                <span className={`lvl ${LEVEL_CLASS[e.level] ?? "muted"}`}>{e.level.toUpperCase()}</span>
                <span className="src muted">{e.source}</span>
                <span className="txt">{e.text}</span>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
