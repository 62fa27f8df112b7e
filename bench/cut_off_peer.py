#!/usr/bin/env python3
"""The cut-off list over the bridge against the `sqlite3` program running the list's statement on
the same file, in one run.

Called by bench/cut_off_vs_sqlite3.sh with the running program's port, its key, the database file,
the file of sqlite3's arguments (bench/programs/data_fixture.cpp writes the statement, its two
marks written in as SQL literals), the rounds and the program's pid. Each round times (a)
`background_cut_off`, the call the agents page makes: from the POST to the last byte of its
answer, and (b) `sqlite3 -readonly` on the same file: from its start to the last byte of its
output and its exit. The two take turns, each first every other round. Then `sqlite3` alone for
`SELECT 1` on the same file: its own start.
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


def ours():
    return bridge.timed("background_cut_off", {}, check=lambda a: a.count(b'"cut_off_at"') == 200)


def peer():
    t, out = timed_run(SQLITE3)
    if out.count(b"\n") != 200:
        raise SystemExit("sqlite3 printed %d rows" % out.count(b"\n"))
    return t


cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer)
cpu = (cpu_ms(pid) - cpu0) / (rounds + 1)
report("background_cut_off of 200 runs over the bridge", a, "sqlite3 (start to exit)", b,
       "program CPU %.2f ms a round; answer %d bytes" % (cpu, bridge.last_bytes))
start = [timed_run(["sqlite3", "-readonly", db_file, "SELECT 1"])[0] for _ in range(rounds)]
print("of which sqlite3's own start (SELECT 1 on the same file): %s" % ms(start))
