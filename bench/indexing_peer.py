#!/usr/bin/env python3
"""Indexing 200 documents over the bridge against the bare loop of bench/library_index_peer.py, in
one run.

Called by bench/indexing_vs_bare_loop.sh with the running program's port, its key, the documents'
folder, a scratch folder for the peer's database, the rounds and the program's pid. Starts the
embedding stand-in (the local runtime's /api/tags and /api/embed, 64 components), points the
program at it, makes a collection of the folder with the program's own commands and holds the
page's event stream open. Each round times (a) `library_index` of the collection with force (every
document read, cut, embedded and stored again): from the POST to its done event on the page's
stream (and its answer, which follows), and (b) the bare loop over the same files and the same
stand-in: from its start to the last byte of its output and its exit (its own loop time, without
the interpreter's start, is printed too). The two take turns, each first every other round.
"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, Events, Standin, cpu_ms, interleave, ms, report, timed_run  # noqa: E402

port, token, docs, scratch, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
DOCS = len(os.listdir(docs))
MODEL = "m"

runtime = Standin({"routes": [
    {"method": "GET", "path": "/api/tags", "repeat": True, "reply": {"body_json": {"models": [{"name": MODEL}]}}},
    {"method": "POST", "path": "/api/embed", "repeat": True, "reply": {"embed": {"dim": 64}}},
]})
bridge = Bridge(port, token)
bridge.call("set_setting", {"key": "endpoint", "value": runtime.url()})
bridge.call("library_set_embed_model", {"model": MODEL})
collection = bridge.call("library_create_collection", {"name": "Bench", "paths": [docs]})["id"]
events = Events(port, token)
channel = 0


def ends_run(event):
    return b'"type":"done"' in event or b'"type":"error"' in event or b'"type":"cancelled"' in event


def ours():
    global channel
    channel += 1
    answer = {}

    def call():
        answer["bytes"] = bridge.raw("library_index", {"id": collection, "force": True,
                                                       "onEvent": {"__channel": channel}})
        answer["at"] = time.perf_counter()

    t0 = time.perf_counter()
    caller = threading.Thread(target=call)
    caller.start()
    done_at, event = events.until(ends_run)
    caller.join()
    if b'"type":"done"' not in event or b'"indexed":%d' % DOCS not in answer["bytes"]:
        raise SystemExit("the run did not index every document: %r %r" % (event[:300], answer["bytes"][:300]))
    return max(done_at, answer["at"]) - t0


loop_times = []


def peer():
    t, out = timed_run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "library_index_peer.py"),
                        docs, os.path.join(scratch, "peer.sqlite"), runtime.url("/api/embed"), MODEL])
    loop_times.append(float(out))
    return t


ours(), peer()
loop_times.clear()
cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, peer, warm=False)
cpu = (cpu_ms(pid) - cpu0) / rounds
per_doc = statistics.median(a) * 1000 / DOCS
report("index %d documents over the bridge" % DOCS, a, "the bare loop (start to exit)", b,
       "%.2f ms a document; the bare loop's own time %s; program CPU %.0f ms a round" % (per_doc, ms(loop_times), cpu))
