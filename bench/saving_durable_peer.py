#!/usr/bin/env python3
"""The user's acknowledged writes over the bridge against a bare SQLite commit with
synchronous=FULL, in one run.

Called by bench/saving_durable.sh with the running program's port, its key, the peer's database
file, a project folder, the rounds and the program's pid. Each round times (a) `set_setting`
from the POST to the last byte of its answer and (b) the same row written by this process's
sqlite3 module into a WAL file of its own with synchronous=FULL, one commit; the two take turns.
Then `save_chat` (40 messages) and `add_project` + `remove_project`, each alone, back to back.
"""

import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, cpu_ms, interleave, ms, report  # noqa: E402

port, token, peer_file, project, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0

bridge = Bridge(port, token)
n = 0


def ours():
    global n
    n += 1
    return bridge.timed("set_setting", {"key": "bench_durable", "value": n})


db = sqlite3.connect(peer_file, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")


def peer():
    global n
    n += 1
    t0 = time.perf_counter()
    db.execute("INSERT OR REPLACE INTO settings VALUES ('bench_durable', ?)", (str(n),))
    return time.perf_counter() - t0


cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer)
report("set_setting over the bridge", a, "a bare SQLite commit, WAL, synchronous=FULL", b,
       "program CPU %.2f ms a call" % ((cpu_ms(pid) - cpu0) / (2 * rounds + 1)))

chat = {"id": "bench-chat", "title": "Bench", "model": "m", "created_at": "2026-01-01T00:00:00Z",
        "updated_at": "2026-01-01T00:00:00Z",
        "messages": [{"role": "user" if i % 2 == 0 else "assistant", "content": "x" * 400} for i in range(40)]}
chats = [bridge.timed("save_chat", {"chat": chat}) for _ in range(rounds)]
print("save_chat (40 messages) alone, back to back: %s" % ms(chats))


def project_round():
    t0 = time.perf_counter()
    added = bridge.call("add_project", {"path": project})
    bridge.call("remove_project", {"id": added["id"]})
    return time.perf_counter() - t0


projects = [project_round() for _ in range(rounds)]
print("add_project + remove_project alone, back to back: %s" % ms(projects))
