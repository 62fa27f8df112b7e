import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../client/index";
import { listActivity } from "../../client/core";
import type { ActivityEntry } from "../../client/types";
import { Panel } from "../../ui/components";
import { saveText } from "../../ui/picker";
import { LEVEL_CLASS, levelLabel, timeOfDay } from "../levels";
import { usePoll } from "../../client/poll";
import { useAlive } from "../useAlive";
import { asJson, asText, exportName, isFiltered, LEVELS, matches, newerThan, sourceCounts, type Filter } from "./activityModel";

const NEAR_END_PX = 28;
const NB = "\u00a0\u00a0";

export function ActivityPage() {
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [query, setQuery] = useState("");
  const [levels, setLevels] = useState<Set<string>>(() => new Set(LEVELS));
  const [hiddenSources, setHiddenSources] = useState<Set<string>>(() => new Set());
  const [following, setFollowing] = useState(true);
  const [fresh, setFresh] = useState(0);
  const [status, setStatus] = useState("");
  const lastSeen = useRef<number | null>(null);
  const log = useRef<HTMLDivElement | null>(null);
  const followRef = useRef(true);
  const loadedRef = useRef(false);
  const scrollToEnd = useRef(false);
  const alive = useAlive();
  followRef.current = following;

  const atEnd = () => {
    const el = log.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX;
  };

  const load = useCallback(async () => {
    let got: ActivityEntry[];
    try {
      // Oldest first, by id, whatever order the answer came in.
      got = (await listActivity(1000)).slice().sort((a, b) => a.id - b.id);
    } catch (e) {
      if (alive.current) setStatus(errorText(e));
      return;
    }
    if (!alive.current) return;
    const newest = got.length > 0 ? (got[got.length - 1] as ActivityEntry).id : null;
    const first = lastSeen.current === null && !loadedRef.current;
    loadedRef.current = true;
    setLoaded(true);
    if (!first && newest === lastSeen.current) return;
    const followingAtEnd = followRef.current && atEnd();
    if (!first && !followingAtEnd) {
      const added = newerThan(got, lastSeen.current);
      setFresh((n) => n + added);
    }
    lastSeen.current = newest;
    setEntries(got);
    if (first || followingAtEnd) {
      scrollToEnd.current = true;
      setFresh(0);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  usePoll(() => void load(), 2000, { onShow: true });

  useLayoutEffect(() => {
    if (scrollToEnd.current && log.current) {
      log.current.scrollTop = log.current.scrollHeight;
      scrollToEnd.current = false;
    }
  });

  const filter: Filter = { query, levels, hiddenSources };
  const shown = useMemo(() => entries.filter((e) => matches(e, { query, levels, hiddenSources })), [entries, query, levels, hiddenSources]);
  const sources = useMemo(() => sourceCounts(entries), [entries]);

  const jumpToEnd = () => {
    setFollowing(true);
    setFresh(0);
    scrollToEnd.current = true;
    if (log.current) log.current.scrollTop = log.current.scrollHeight;
  };

  const onScroll = () => {
    const end = atEnd();
    if (end !== followRef.current) setFollowing(end);
    if (end) setFresh(0);
  };

  const toggle = (set: Set<string>, v: string) => {
    const next = new Set(set);
    if (next.has(v)) next.delete(v);
    else next.add(v);
    return next;
  };

  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error("blocked");
      await navigator.clipboard.writeText(asText(shown));
      setStatus(`copied ${shown.length} entries`);
    } catch {
      setStatus("the clipboard is blocked here: use EXPORT");
    }
  };

  const exportAs = async (ext: "txt" | "json") => {
    const n = shown.length;
    try {
      const path = await saveText(exportName(new Date(), ext), ext === "txt" ? asText(shown) : asJson(shown));
      setStatus(path ? `exported ${n} entries to ${path}` : "");
    } catch (e) {
      setStatus(`export failed: ${errorText(e)}`);
    }
  };

  return (
    <div className="pg activity">
      <Panel title="ACTIVITY" accent="var(--cyan)" className="activity-panel">
        <div className="bar act-controls">
          <input
            className="field act-search"
            type="search"
            placeholder="grep log…"
            aria-label="Filter the log"
            value={query}
            onChange={(e) => setQuery(e.currentTarget.value)}
          />
          <div className="act-levels" role="group" aria-label="Levels">
            {LEVELS.map((l) => (
              <button
                key={l}
                type="button"
                className={`chip ${LEVEL_CLASS[l]}${levels.has(l) ? " on" : ""}`}
                aria-pressed={levels.has(l)}
                onClick={() => setLevels((s) => toggle(s, l))}
              >
                {levels.has(l) ? "◉" : "○"} {levelLabel(l)}
              </button>
            ))}
          </div>
          <span className="num dim act-count">
            {shown.length}/{entries.length}
          </span>
          <span className="spacer" />
          <button type="button" className={`btn sm ${following ? "" : "ghost"}`} aria-pressed={following} onClick={() => (following ? setFollowing(false) : jumpToEnd())}>
            {following ? "◉ FOLLOWING" : "○ FOLLOW"}
          </button>
          <button type="button" className="btn sm ghost cyan" onClick={() => void load()}>
            ↻ REFRESH
          </button>
          <button type="button" className="btn sm ghost" disabled={shown.length === 0} onClick={() => void copy()}>
            COPY
          </button>
          <button type="button" className="btn sm ghost" disabled={shown.length === 0} onClick={() => void exportAs("txt")}>
            EXPORT .TXT
          </button>
          <button type="button" className="btn sm ghost" disabled={shown.length === 0} onClick={() => void exportAs("json")}>
            EXPORT .JSON
          </button>
        </div>
        {sources.length > 0 && (
          <div className="bar act-sources" role="group" aria-label="Sources">
            <span className="eyebrow">SOURCES</span>
            {sources.map(([name, count]) => (
              <button
                key={name}
                type="button"
                className={`chip${hiddenSources.has(name) ? "" : " on"}`}
                aria-pressed={!hiddenSources.has(name)}
                onClick={() => setHiddenSources((s) => toggle(s, name))}
              >
                {name} <span className="num dim">{count}</span>
              </button>
            ))}
            {isFiltered(filter) && (
              <button
                type="button"
                className="btn sm ghost amber"
                onClick={() => {
                  setQuery("");
                  setLevels(new Set(LEVELS));
                  setHiddenSources(new Set());
                }}
              >
                RESET FILTERS
              </button>
            )}
          </div>
        )}
        {status && (
          <div className="act-status hint" role="status">
            {status}
          </div>
        )}
        <div className="log-wrap">
          <div ref={log} className="log scroll" onScroll={onScroll} tabIndex={0} aria-label="Activity log">
            {!loaded ? (
              <div className="dim">loading…</div>
            ) : entries.length === 0 ? (
              <div className="dim log-empty">
                <div>$ tail -f activity.log</div>
                <div>{NB}(empty) connection checks, chats, agent launches and updates appear here.</div>
              </div>
            ) : shown.length === 0 ? (
              <div className="dim log-empty">{NB}(nothing matches the filter)</div>
            ) : (
              <ol className="log-rows">
                {shown.map((e) => (
                  <li key={e.id} className="log-row">
                    <span className="dim num">{timeOfDay(e.at)}</span>
                    <span className={`lvl ${LEVEL_CLASS[e.level] ?? "muted"}`}>{levelLabel(e.level)}</span>
                    <span className="src muted" title={e.source}>
                      {e.source}
                    </span>
                    <span className="txt">{e.text}</span>
                  </li>
                ))}
              </ol>
            )}
          </div>
          {fresh > 0 && (
            <button type="button" className="btn sm cyan new-pill" onClick={jumpToEnd}>
              ↓ {fresh} new
            </button>
          )}
        </div>
      </Panel>
    </div>
  );
}
