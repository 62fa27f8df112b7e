// Agent sessions: what the pages know about each run, folded from the run's event stream and
// refreshed from the back end's run list.

import { channel, call } from "./index";
import { errorText } from "./bridge";
import * as core from "./core";
import { appStatus } from "./stores";
import { Store } from "./store";

export interface AgentSessionSummary {
  id: string;
  objective: string;
  model: string;
  project_path: string;
  access: string;
  state: string;
  steps: number;
  tool_calls: number;
  started_at: string;
  last_action: string | null;
  harness: string;
  resumed_from: string | null;
  resumed_into?: string | null;
  stage: string;
  [key: string]: unknown;
}

export type AgentEvent = { type: string; [key: string]: unknown };

export interface Meter {
  stage: string;
  stale: boolean;
  evidence?: unknown;
}

export interface ThreadCopy {
  root: string;
  removed: boolean;
  [key: string]: unknown;
}

export interface AgentSession {
  summary: AgentSessionSummary;
  events: { at: string; event: AgentEvent }[];
  changed: string[];
  /** The changed files UNDO ALL can put back: those with a checkpoint (a harness's have none). */
  checkpointed: string[];
  max: number;
  live: boolean;
  answered: Record<string, boolean>;
  undo: unknown | null;
  meter: Meter | null;
  /** undefined: not asked yet; null: the run has no branch copy. */
  thread: ThreadCopy | null | undefined;
  /** The seq of the run's next page of events, asked for as the view scrolls to the end of those held; null when all are held. */
  eventsNext?: number | null;
}

/** One page of a run as agent_get answers it (the first page also brings the meter and changed files). */
export interface SessionPage {
  summary?: AgentSessionSummary;
  events?: { at: string; event: AgentEvent }[];
  changed_files?: string[];
  checkpointed?: string[];
  meter?: Meter | null;
  events_from?: number;
  events_next?: number | null;
}

/** A page's events put at their seqs: those held before the page's first are kept, the rest replaced. */
export function placePage(held: AgentSession["events"], page: SessionPage): AgentSession["events"] {
  if (!Array.isArray(page.events)) return held;
  const from = typeof page.events_from === "number" ? Math.min(page.events_from, held.length) : 0;
  return held.slice(0, from).concat(page.events);
}

function nextOf(page: SessionPage): number | null {
  return typeof page.events_next === "number" ? page.events_next : null;
}

/**
 * A run opened for the first time is read to its end, page after page, and shown whole (its
 * newest events are what the view opens on); each answer stays within the back end's page.
 */
async function wholeRun(id: string, first: SessionPage): Promise<SessionPage> {
  let events = Array.isArray(first.events) ? first.events : [];
  let next = nextOf(first);
  while (next !== null) {
    const more = (await core.agentGet(id, next)) as SessionPage | null;
    if (!more || !Array.isArray(more.events) || more.events.length === 0) break;
    events = placePage(events, more);
    next = nextOf(more);
  }
  return { ...first, events, events_from: 0, events_next: next };
}

// The runs whose next page is being read, or whose last page read failed (asked again only after
// the next refresh of the list, so a view that keeps drawing its end does not retry at once).
const pagesAsked = new Set<string>();

/** Reads the run's next page of events, once at a time, when the view reaches the end of those held. */
export async function loadMoreEvents(id: string): Promise<void> {
  const s = agentSessions.get().sessions[id];
  if (!s || s.live || typeof s.eventsNext !== "number" || pagesAsked.has(id)) return;
  pagesAsked.add(id);
  try {
    const page = (await core.agentGet(id, s.eventsNext)) as SessionPage | null;
    pagesAsked.delete(id);
    if (!page) return;
    setSession(id, (cur) => (cur.live ? cur : { ...cur, events: placePage(cur.events, page), eventsNext: nextOf(page) }));
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
  }
}

export interface AgentSessions {
  sessions: Record<string, AgentSession>;
  error: string;
}

export const agentSessions = new Store<AgentSessions>({ sessions: {}, error: "" });

export const DEFAULT_MAX_STEPS = 40;
export const METER_DELAY_MS = 400;
export const HARNESS_PROBLEMS_KEY = "morrowvane.harnessProblems";

export const isActive = (state: string) => state === "running" || state === "waiting_approval";
export const isFinished = (state: string) =>
  state === "done" || state === "failed" || state === "stopped" || state === "interrupted";

export function canResume(s: AgentSession): boolean {
  if (s.summary.resumed_into) return false;
  const st = s.summary.state;
  return st === "interrupted" || st === "failed" || st === "stopped" || (st === "done" && s.summary.steps >= s.max);
}

export function canContinue(s: AgentSession): boolean {
  return !s.summary.resumed_into && !isActive(s.summary.state);
}

export function workingRoot(s: AgentSession): string {
  return s.thread && !s.thread.removed ? s.thread.root : s.summary.project_path;
}

export function sortedSessions(state: AgentSessions = agentSessions.get()): AgentSession[] {
  return Object.values(state.sessions).sort((a, b) =>
    a.summary.started_at < b.summary.started_at ? 1 : a.summary.started_at > b.summary.started_at ? -1 : 0,
  );
}

/** The chain of runs a run belongs to: back through resumed_from, then forward. */
export function conversation(id: string, state: AgentSessions = agentSessions.get()): AgentSession[] {
  const all = state.sessions;
  let first: AgentSession | undefined = all[id];
  if (!first) return [];
  const seen = new Set<string>([first.summary.id]);
  for (;;) {
    const from: string | null | undefined = first.summary.resumed_from;
    const prev: AgentSession | undefined = from ? all[from] : undefined;
    if (!prev || seen.has(prev.summary.id)) break;
    seen.add(prev.summary.id);
    first = prev;
  }
  const out: AgentSession[] = [first];
  const walked = new Set<string>([first.summary.id]);
  let cur: AgentSession = first;
  for (;;) {
    const into: string | null | undefined = cur.summary.resumed_into;
    const next: AgentSession | undefined = into ? all[into] : undefined;
    if (!next || walked.has(next.summary.id)) break;
    walked.add(next.summary.id);
    out.push(next);
    cur = next;
  }
  return out;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function cutChars(s: string, n: number): string {
  const chars = Array.from(s);
  return chars.length <= n ? s : chars.slice(0, n).join("");
}

/** Folds one event of a live run into its session. Pure: returns the new session. */
export function foldEvent(s: AgentSession, event: AgentEvent, at: string): AgentSession {
  const summary = { ...s.summary };
  let changed = s.changed;
  let answered = s.answered;
  switch (event.type) {
    case "status":
      if (typeof event.state === "string") summary.state = event.state;
      break;
    case "tool_call":
      summary.tool_calls += 1;
      summary.steps += 1;
      summary.last_action = text(event.summary);
      break;
    case "assistant_text":
      summary.last_action = cutChars(text(event.text).split(/\r?\n/)[0] ?? "", 120);
      break;
    case "note":
      summary.last_action = text(event.text);
      break;
    case "file_changed": {
      const path = text(event.path);
      if (!changed.includes(path)) changed = [...changed, path];
      break;
    }
    case "error":
      summary.last_action = text(event.message);
      break;
    case "approval_request":
      summary.state = "waiting_approval";
      break;
    case "approval_resolved":
      answered = { ...answered, [text(event.approval_id)]: event.allowed === true };
      if (summary.state === "waiting_approval") summary.state = "running";
      break;
    case "done":
      summary.state = "done";
      if (typeof event.steps === "number") summary.steps = event.steps;
      summary.last_action = text(event.summary);
      break;
    default:
      break;
  }
  return { ...s, summary, events: [...s.events, { at, event }], changed, answered };
}

/** Events after which the run meter is read again. */
export const METER_EVENTS = new Set(["status", "file_changed", "tool_result"]);

function nowText(): string {
  return new Date().toISOString();
}

function setSession(id: string, fn: (s: AgentSession) => AgentSession): void {
  agentSessions.update((st) => {
    const cur = st.sessions[id];
    if (!cur) return st;
    return { ...st, sessions: { ...st.sessions, [id]: fn(cur) } };
  });
}

export function recountActive(): void {
  const n = Object.values(agentSessions.get().sessions).filter((s) => isActive(s.summary.state)).length;
  if (appStatus.get().agentsActive !== n) appStatus.patch({ agentsActive: n });
}

const meterTimers = new Map<string, ReturnType<typeof setTimeout>>();

function scheduleMeter(id: string): void {
  const old = meterTimers.get(id);
  if (old !== undefined) clearTimeout(old);
  meterTimers.set(
    id,
    setTimeout(() => {
      meterTimers.delete(id);
      core
        .agentGet(id, 0, 0)
        .then((got) => {
          const g = got as { summary?: AgentSessionSummary; meter?: Meter; checkpointed?: string[] } | null;
          if (!g) return;
          setSession(id, (s) => ({
            ...s,
            meter: g.meter ?? s.meter,
            checkpointed: Array.isArray(g.checkpointed) ? g.checkpointed : s.checkpointed,
            summary: g.summary && typeof g.summary.stage === "string" ? { ...s.summary, stage: g.summary.stage } : s.summary,
          }));
        })
        .catch(() => {});
    }, METER_DELAY_MS),
  );
}

function foldLive(id: string, event: AgentEvent): void {
  setSession(id, (s) => foldEvent(s, event, nowText()));
  if (METER_EVENTS.has(event.type)) scheduleMeter(id);
  const s = agentSessions.get().sessions[id];
  if (s && s.summary.harness === "gemini" && (event.type === "error" || event.type === "done" || event.type === "status")) {
    harnessCheck();
  }
  recountActive();
}

export interface AgentConfig {
  objective?: string;
  model?: string;
  project_path?: string;
  access?: string;
  harness?: string | null;
  max_steps?: number | null;
  [key: string]: unknown;
}

export async function startAgent(config: AgentConfig): Promise<string> {
  let runId: string | null = null;
  const early: AgentEvent[] = [];
  const ch = channel<AgentEvent>((ev) => {
    if (runId === null) early.push(ev);
    else foldLive(runId, ev);
  });
  let id: string;
  try {
    id = await core.agentStart(config, ch);
  } catch (e) {
    ch.close();
    agentSessions.patch({ error: errorText(e) });
    throw e;
  }
  const summary: AgentSessionSummary = {
    id,
    objective: config.objective ?? "",
    model: config.model ?? "",
    project_path: config.project_path ?? "",
    access: config.access ?? "",
    state: "running",
    steps: 0,
    tool_calls: 0,
    started_at: nowText(),
    last_action: null,
    harness: config.harness || "wren",
    resumed_from: null,
    stage: "planned",
  };
  agentSessions.update((st) => ({
    ...st,
    sessions: {
      ...st.sessions,
      [id]: {
        summary,
        events: [],
        changed: [],
        checkpointed: [],
        max: typeof config.max_steps === "number" ? config.max_steps : DEFAULT_MAX_STEPS,
        live: true,
        answered: {},
        undo: null,
        meter: null,
        thread: undefined,
      },
    },
  }));
  runId = id;
  for (const ev of early.splice(0)) foldLive(id, ev);
  recountActive();
  void loadThread(id);
  return id;
}

function newSession(summary: AgentSessionSummary): AgentSession {
  return {
    summary,
    events: [],
    changed: [],
    checkpointed: [],
    max: DEFAULT_MAX_STEPS,
    live: false,
    answered: {},
    undo: null,
    meter: null,
    thread: undefined,
  };
}

/** Merges a fresh run list into the sessions; live sessions are never touched. */
export function mergeList(state: AgentSessions, list: AgentSessionSummary[]): AgentSessions {
  const listed = new Map(list.map((s) => [s.id, s]));
  const sessions: Record<string, AgentSession> = {};
  for (const [id, s] of Object.entries(state.sessions)) {
    if (s.live || listed.has(id)) sessions[id] = s;
  }
  for (const summary of list) {
    const cur = sessions[summary.id];
    if (cur?.live) continue;
    sessions[summary.id] = cur ? { ...cur, summary } : newSession(summary);
  }
  return { ...state, sessions };
}

export async function refreshAgents(): Promise<void> {
  pagesAsked.clear();
  let list: AgentSessionSummary[];
  try {
    list = (await core.agentList()) as AgentSessionSummary[];
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
    return;
  }
  // A run that was active when last read is read once more after it ends, for its last events.
  const wasActive = new Set(
    Object.values(agentSessions.get().sessions)
      .filter((s) => !s.live && isActive(s.summary.state))
      .map((s) => s.summary.id),
  );
  agentSessions.update((st) => mergeList(st, Array.isArray(list) ? list : []));
  const toRead = Object.values(agentSessions.get().sessions).filter(
    (s) => !s.live && (s.events.length === 0 || isActive(s.summary.state) || wasActive.has(s.summary.id)),
  );
  let failure = "";
  await Promise.all(
    toRead.map(async (s) => {
      try {
        // A run is read a page at a time: the first page when none is held, else the run's
        // headline with no events, then the events past those held once all before are.
        const first = s.events.length === 0;
        const head = (await core.agentGet(s.summary.id, 0, first ? undefined : 0)) as SessionPage | null;
        if (!head) return;
        const got = first ? await wholeRun(s.summary.id, head) : head;
        const tail =
          !first && s.eventsNext == null ? ((await core.agentGet(s.summary.id, s.events.length)) as SessionPage | null) : null;
        setSession(s.summary.id, (cur) =>
          cur.live
            ? cur
            : {
                ...cur,
                summary: got.summary ?? cur.summary,
                events: first ? placePage(cur.events, got) : tail ? placePage(cur.events, tail) : cur.events,
                eventsNext: first ? nextOf(got) : tail ? nextOf(tail) : cur.eventsNext,
                changed: Array.isArray(got.changed_files) ? got.changed_files : cur.changed,
                checkpointed: Array.isArray(got.checkpointed) ? got.checkpointed : cur.checkpointed,
                meter: got.meter ?? cur.meter,
              },
        );
      } catch (e) {
        failure = errorText(e);
      }
    }),
  );
  agentSessions.patch({ error: failure });
  harnessCheck();
  recountActive();
  for (const s of Object.values(agentSessions.get().sessions)) {
    if (s.thread === undefined) void loadThread(s.summary.id);
  }
}

export async function loadThread(id: string, force = false): Promise<void> {
  const s = agentSessions.get().sessions[id];
  if (!s || (s.thread !== undefined && !force)) return;
  try {
    const t = (await call<ThreadCopy | null>("thread_info", { runId: id })) ?? null;
    setSession(id, (cur) => ({ ...cur, thread: t }));
  } catch {
    // Counted as asked: a later forced look-up can try again.
    setSession(id, (cur) => ({ ...cur, thread: cur.thread === undefined ? null : cur.thread }));
  }
}

async function withError<T>(fn: () => Promise<T>): Promise<T | undefined> {
  try {
    return await fn();
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
    return undefined;
  }
}

export const stopAgent = (id: string) => withError(() => core.agentStop(id));

export async function approve(id: string, approvalId: string, allow: boolean): Promise<void> {
  const ok = await withError(async () => {
    await core.agentApprove(id, approvalId, allow);
    return true;
  });
  if (ok) setSession(id, (s) => ({ ...s, answered: { ...s.answered, [approvalId]: allow } }));
}

export interface UndoAnswer {
  restored: string[];
  deleted: string[];
  errors: string[];
  not_checkpointed: string[];
}

/** What an undo answered, read defensively: each list, empty when missing. */
export function undoAnswer(v: unknown): UndoAnswer | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const list = (k: string) => (Array.isArray(o[k]) ? (o[k] as unknown[]).filter((x): x is string => typeof x === "string") : []);
  return { restored: list("restored"), deleted: list("deleted"), errors: list("errors"), not_checkpointed: list("not_checkpointed") };
}

/** A session after an undo: what it put back is no longer changed, nor undoable. Pure. */
export function afterUndo(s: AgentSession, answer: unknown): AgentSession {
  const u = undoAnswer(answer);
  if (!u) return s;
  const undone = new Set([...u.restored, ...u.deleted]);
  return {
    ...s,
    undo: answer,
    changed: s.changed.filter((p) => !undone.has(p)),
    checkpointed: s.checkpointed.filter((p) => !undone.has(p)),
  };
}

/** The changed files of a run that UNDO ALL leaves as they are. */
export const notCheckpointed = (s: AgentSession): string[] => s.changed.filter((p) => !s.checkpointed.includes(p));

export async function undoAll(id: string): Promise<void> {
  const r = await withError(() => core.agentUndoAll(id));
  if (r !== undefined) setSession(id, (s) => afterUndo(s, r));
}

export async function deleteAgent(id: string, removeCopy: boolean): Promise<boolean> {
  try {
    await core.agentDelete(id, removeCopy);
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
    return false;
  }
  agentSessions.update((st) => {
    const sessions = { ...st.sessions };
    delete sessions[id];
    return { sessions, error: "" };
  });
  recountActive();
  return true;
}

export async function clearFinished(ids: string[]) {
  try {
    const r = await core.agentClearFinished(ids, null);
    const list = (await core.agentList()) as AgentSessionSummary[];
    const keep = new Set(list.map((s) => s.id));
    agentSessions.update((st) => {
      const sessions: Record<string, AgentSession> = {};
      for (const [k, v] of Object.entries(st.sessions)) if (keep.has(k)) sessions[k] = v;
      return { ...st, sessions };
    });
    recountActive();
    return r;
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
    return null;
  }
}

async function continued(id: string, start: () => Promise<string>): Promise<string | null> {
  try {
    const next = await start();
    setSession(id, (s) => ({ ...s, summary: { ...s.summary, resumed_into: next } }));
    await refreshAgents();
    return next;
  } catch (e) {
    agentSessions.patch({ error: errorText(e) });
    return null;
  }
}

export const resumeAgent = (id: string) => continued(id, () => core.agentResume(id));

export const followUp = (
  id: string,
  instruction: string,
  access: string | null,
  choice: { harness: string; model: string } | null,
) => continued(id, () => core.agentFollowUp(id, instruction, access, choice?.harness ?? null, choice?.model ?? null));

// Harness problems: marks that survive a reload, such as a Gemini account Google moved away.

export function harnessProblems(): Record<string, string> {
  try {
    const v = JSON.parse(localStorage.getItem(HARNESS_PROBLEMS_KEY) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, string> = {};
    for (const [k, x] of Object.entries(v)) {
      if (typeof x !== "string") return {};
      out[k] = x;
    }
    return out;
  } catch {
    return {};
  }
}

function saveProblems(p: Record<string, string>): void {
  try {
    localStorage.setItem(HARNESS_PROBLEMS_KEY, JSON.stringify(p));
  } catch {
    // Blocked storage: the mark lasts for this page only.
  }
}

export function harnessProblem(harness: string): string | null {
  return harnessProblems()[harness] ?? null;
}

const MOVED = /IneligibleTier|this client is no longer supported/i;

/** Whether an error says Google moved the account off the Gemini CLI. */
export const isMovedAccountError = (message: string) => MOVED.test(message);

export function harnessCheck(state: AgentSessions = agentSessions.get()): void {
  const gemini = sortedSessions(state).find((s) => s.summary.harness === "gemini");
  if (!gemini) return;
  const problems = harnessProblems();
  if (gemini.summary.state === "done") {
    if ("gemini" in problems) {
      delete problems.gemini;
      saveProblems(problems);
    }
    return;
  }
  const moved = gemini.events.some((e) => e.event.type === "error" && MOVED.test(text(e.event.message)));
  if (moved && problems.gemini !== "moved") {
    problems.gemini = "moved";
    saveProblems(problems);
  }
}

export function movedAccountAdvice(antigravityInstalled: boolean): string {
  return antigravityInstalled
    ? "Google moved this account off the Gemini CLI. Antigravity is its replacement and is installed here."
    : "Google moved this account off the Gemini CLI. Use Claude Code or Codex instead.";
}
