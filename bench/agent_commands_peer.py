#!/usr/bin/env python3
"""The agent run commands over the bridge against their peers, in one run.

Called by bench/agent_commands_vs_sqlite.sh with the running program's port, its key, the
program's database file, the work folder (a repository with a bare origin in WORK/start), the
rounds and the program's pid. First the program's memory: its resident size idle, and its peak
(sampled every 2 ms from /proc) while this client reads the stored run "huge" (50,000 events,
about 210 MB) page by page as the run view does; the peak must stay within 64 MiB of idle.
Then three figures, each from the POST on a kept-alive connection to the last byte of the
answer read:

- `agent_get` of the stored 10,000-event run "big", every page of it in turn, against (a)
  python3's sqlite3 selecting the same rows and json.loads of each event (what
  BM_BareSelectParse10k does) and (b) the sqlite3 program selecting them, read to the last byte
  of its output;
- `agent_start` of a run on its own branch, until it answers, against `git worktree add -b` on
  the same repository; each run then ends against a model stand-in (tests/fakes/http_standin.py,
  one final answer) outside the timing, before the next round;
- `agent_flight` of the stored 10,000-event run "flight", against its target of 50 ms.

Rounds interleaved (each side first every other round) after one untimed call of each.
"""

import json
import os
import sqlite3
import sys
import threading
import time

from outside import Bridge, Events, Standin, cpu_ms, interleave, load, ms, report, rss_mib, timed_run

port, token, db_file, work, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
bridge = Bridge(port, token, "bench")
SELECT = "SELECT at, event FROM agent_events WHERE run_id = 'big' ORDER BY seq"


def with_cpu(fn):
    """FN, and the program's CPU milliseconds while it ran."""
    c0 = cpu_ms(pid)
    out = fn()
    return out, cpu_ms(pid) - c0


def pages(run_id):
    """Every event of RUN_ID, a page at a time as the run view asks for them: (events, pages,
    the largest answer's bytes)."""
    events, count, largest, since = 0, 0, 0, 0
    while since is not None:
        answer = json.loads(bridge.raw("agent_get", {"id": run_id, "from": since}))
        if not answer.get("ok"):
            raise SystemExit("agent_get: %r" % answer)
        page = answer["value"]
        events, count, largest = events + len(page["events"]), count + 1, max(largest, bridge.last_bytes)
        since = page["events_next"]
    return events, count, largest


# ---- the program's memory while a long run is read ----
def peak_while(fn):
    """FN's result, and the program's highest resident size while it ran (MiB)."""
    peak, done = [rss_mib(pid)], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            time.sleep(0.002)

    watcher = threading.Thread(target=sample)
    watcher.start()
    try:
        out = fn()
    finally:
        done.set()
        watcher.join()
    return out, max(peak[0], rss_mib(pid))


idle = rss_mib(pid)
t0 = time.perf_counter()
(n, count, largest), peak = peak_while(lambda: pages("huge"))
took = time.perf_counter() - t0
if n < 50000:
    raise SystemExit("agent_get read %d events of the huge run" % n)
print("agent_get of 50,000 events (about 210 MB) in %d pages: %.0f ms; largest answer %d bytes; resident idle "
      "%.1f MiB, peak %.1f MiB: %.1f MiB over idle (%s; at most 64)"
      % (count, took * 1000, largest, idle, peak, peak - idle, "within" if peak - idle <= 64 else "OVER"))


# ---- agent_get of 10,000 events ----
def get():
    t0 = time.perf_counter()
    n = pages("big")[0]
    if n < 10000:
        raise SystemExit("agent_get read %d events" % n)
    return time.perf_counter() - t0


def python_select():
    t0 = time.perf_counter()
    db = sqlite3.connect("file:%s?mode=ro" % db_file, uri=True)
    rows = [(at, json.loads(event)) for at, event in db.execute(SELECT)]
    db.close()
    if len(rows) < 10000:
        raise SystemExit("python3 read %d rows" % len(rows))
    return time.perf_counter() - t0


def sqlite3_program():
    t, out = timed_run(["sqlite3", "-readonly", db_file, SELECT])
    if out.count(b"\n") < 10000:
        raise SystemExit("sqlite3 printed %d lines" % out.count(b"\n"))
    return t


(a, b), cpu = with_cpu(lambda: interleave(rounds, get, python_select))
report("agent_get of 10,000 events, every page", a, "python3 sqlite3+json.loads", b,
       "program CPU %.1f ms a round" % (cpu / (rounds + 1)))
a2, c = interleave(rounds, get, sqlite3_program)
report("agent_get of 10,000 events, every page", a2, "the sqlite3 program", c)

# ---- a start on its own branch ----
repo = os.path.join(work, "start", "repo")
model = Standin({"routes": [{"method": "POST", "path": "/api/chat", "repeat": True, "reply": {
    "headers": [["Content-Type", "application/json"]],
    "body_json": {"message": {"role": "assistant", "content": "DONE: nothing to add."}, "done": True}}}]})
bridge.call("set_setting", {"key": "endpoint", "value": model.url()})
bridge.call("add_project", {"path": repo})
events = Events(port, token, "bench")
CONFIG = {"project_path": repo, "model": "m", "objective": "Add a footer", "access": "auto", "harness": "wren",
          "own_branch": True}
channel = 0


def start():
    global channel
    channel += 1
    mine = b'"channel":%d,' % channel
    t0 = time.perf_counter()
    bridge.call("agent_start", {"config": CONFIG, "onEvent": {"__channel": channel}})
    t = time.perf_counter() - t0
    # The run's own work (one model answer) ends before the next round, outside the timing.
    _, event = events.until(lambda e: mine in e and b'"type":"status"' in e and b'"state":"running"' not in e)
    if b'"state":"done"' not in event:
        raise SystemExit("the run did not end done: %r" % event[:300])
    return t


worktrees = 0


def worktree_add():
    global worktrees
    worktrees += 1
    name = "wt%d" % worktrees
    return timed_run(["git", "-C", repo, "worktree", "add", "-q", "-b", "b/" + name, os.path.join(work, "start", name),
                      "HEAD"], env=ENV)[0]


(a, b), cpu = with_cpu(lambda: interleave(rounds, start, worktree_add))
report("agent_start on its own branch", a, "git worktree add -b", b,
       "program CPU %.1f ms a round, the run's model answer included" % (cpu / (rounds + 1)))

# ---- the flight record of 10,000 stored events ----
def flight():
    return bridge.timed("agent_flight", {"id": "flight"}, check=lambda a: a.count(b'"at":') >= 8000)


flight()
c0 = cpu_ms(pid)
f = [flight() for _ in range(rounds)]
print("agent_flight of 10,000 stored events %s (target 50 ms); program CPU %.1f ms a round; answer %d bytes; "
      "load %s" % (ms(f), (cpu_ms(pid) - c0) / rounds, bridge.last_bytes, load()))
