#!/usr/bin/env python3
"""The usage summary over the bridge against the `sqlite3` program running the summary's grouped
query on the same file, in one run.

Called by bench/usage_summary_vs_sqlite3.sh with the running program's port, its key, the
database file, the file of sqlite3's arguments (bench/programs/data_fixture.cpp writes them: the
query's two parameters and the query the summary runs, `usage::kSummaryQuery`), the rounds and
the program's pid. Each round times (a) `usage_summary`: from the POST to the last byte of its
answer, and (b) `sqlite3 -readonly` on the same file: from its start to the last byte of its output
and its exit. The two take turns, each first every other round. Then the summary alone, back
to back.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, cpu_ms, interleave, ms, report, timed_run  # noqa: E402

port, token, db_file, args_file, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
with open(args_file) as f:
    SQLITE3 = ["sqlite3", "-readonly", db_file] + f.read().splitlines()

bridge = Bridge(port, token)
groups = 0


def ours():
    return bridge.timed("usage_summary", {}, check=lambda a: b'"models":[{' in a)


def peer():
    global groups
    t, out = timed_run(SQLITE3)
    groups = out.count(b"\n")
    return t


cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer)
cpu = (cpu_ms(pid) - cpu0) / (rounds + 1)
report("usage_summary over 100,000 rows over the bridge", a, "sqlite3 (start to exit)", b,
       "program CPU %.0f ms a round; answer %d bytes; sqlite3 printed %d groups" % (cpu, bridge.last_bytes, groups))
cpu0 = cpu_ms(pid)
alone = [ours() for _ in range(rounds)]
print("usage_summary alone, back to back (no sqlite3 between): %s; program CPU %.0f ms a round"
      % (ms(alone), (cpu_ms(pid) - cpu0) / rounds))
