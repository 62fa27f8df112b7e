#!/usr/bin/env python3
"""A run of an agent command-line tool over the bridge, timed to its end on the page's event
stream, against a peer in the same run, rounds interleaved.

Called by bench/cli_vs_cat.sh and bench/redact_vs_clean.sh with the running program's port, key
and pid, the rounds, and one or two project folders, each holding the `corpus.jsonl` the
`claude` stand-in (`exec cat corpus.jsonl`, first on the program's PATH) prints:

  cli_peer.py PORT TOKEN PID ROUNDS cat PROJECT
      ours: `agent_start` of a Claude Code run in PROJECT, from the POST to the run's
      `status: done` on the page's stream; the peer: `cat corpus.jsonl` read line by line here
      from its pipe to its end and exit.
  cli_peer.py PORT TOKEN PID ROUNDS run SECRETS CLEAN
      both sides are that run, over a corpus dense with secrets and over the same bytes with
      none: what the redaction adds to the wait.

Each round's run counts its events on the stream (every channel message of the run); after the
run the page asks `agent_get` for the run's meter, as its run view does 400 ms after the last
event, and that call's answer is timed and weighed once, apart from the figure.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, Events, cpu_ms, interleave, load, ms, rss_mib, scan  # noqa: E402

port, token, pid, rounds, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
projects = sys.argv[6:]
PAGE = "bench"
bridge = Bridge(port, token, PAGE)
events = Events(port, token, PAGE)
ENDS = (b'"type":"status","state":"done"', b'"type":"status","state":"failed"', b'"type":"status","state":"stopped"')
channel = [0]
last_id = [None]
counts = []


def run(project):
    global bridge
    channel[0] += 1
    marker = b'data: {"channel":%d,' % channel[0]
    # The kept-alive connection may have been closed by the program while the last run went on.
    bridge.close()
    bridge = Bridge(port, token, PAGE)
    t0 = time.perf_counter()
    last_id[0] = bridge.call("agent_start", {
        "config": {"project_path": project, "objective": "Read the settings parser and fix it", "access": "auto",
                   "harness": "claude", "model": ""},
        "onEvent": {"__channel": channel[0]}})
    t, n, end = scan(events, marker, ENDS)
    if end != ENDS[0]:
        raise SystemExit("the run ended %r, not done" % end)
    counts.append(n)
    return t - t0


def cat(project):
    t0 = time.perf_counter()
    p = subprocess.Popen(["cat", "corpus.jsonl"], cwd=project, stdout=subprocess.PIPE, bufsize=1 << 16)
    lines = sum(1 for _ in p.stdout)
    p.wait()
    if not lines:
        raise SystemExit("cat printed nothing")
    return time.perf_counter() - t0


size = os.path.getsize(os.path.join(projects[0], "corpus.jsonl"))
if mode == "cat":
    ours, peer = (lambda: run(projects[0])), (lambda: cat(projects[0]))
    names = ("the run to its end on the page's stream", "cat's pipe read line by line")
else:
    ours, peer = (lambda: run(projects[0])), (lambda: run(projects[1]))
    names = ("the run over secrets", "the run over the same bytes without")

print("load before: %s; %.1f MB a round" % (load(), size / 1e6))
rss0 = rss_mib(pid)
ours(), peer()  # warm both (page cache, the program's first run)
cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer, warm=False)
cpu = (cpu_ms(pid) - cpu0) / (rounds * (1 if mode == "cat" else 2))
rss1 = rss_mib(pid)
bridge.close()
bridge = Bridge(port, token, PAGE)
t0 = time.perf_counter()
answer = bridge.raw("agent_get", {"id": last_id[0]})
got = time.perf_counter() - t0
ma, mb = statistics.median(a), statistics.median(b)
print("%s %s (%.1f MB/s), %s %s (%.1f MB/s), ratio %.2f (ours over the peer's time)"
      % (names[0], ms(a), size / ma / 1e6, names[1], ms(b), size / mb / 1e6, ma / mb))
print("program CPU %.0f ms a run; %d events a run on the stream; resident %.1f MiB before the first run, %.1f after "
      "the last" % (cpu, statistics.median(counts), rss0, rss1))
print("agent_get of the last run (the meter's read after the end): %.0f ms, %.1f MB answer; resident %.1f MiB after it"
      % (got * 1000, len(answer) / 1e6, rss_mib(pid)))
print("load after: %s" % load())
