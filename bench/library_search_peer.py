#!/usr/bin/env python3
"""The library's search over the bridge against faiss and numpy in processes of their own, in one
run.

Called by bench/library_search_vs_faiss.sh with the running program's port, its key, the
program's library.sqlite (collection "s": 5,000 passages of 384 components), the faiss peer
program, the rounds and the program's pid. Starts the embedding stand-in (the local runtime's
/api/embed, 384 components) and points the program at it; starts the peers, each of which reads
the collection's vectors and texts once and then answers a question vector written to its
standard input with its 6 best passages as one line of JSON. Each round times (a) `library_search`
of the question: from the POST to the last byte of its answer (the program embeds the question
through the stand-in, then searches), and (b) the peer: from writing the same question's vector
(the stand-in's, asked once here) to the last byte of its line. The two take turns, each first
every other round; faiss, then numpy. Then the search alone, back to back, and the stand-in's
embedding call alone, from this process: what the question's embedding adds.

`library_search_peer.py --numpy LIBRARY_SQLITE COLLECTION` is the numpy peer itself: `V @ q` and
the top 6 by `argpartition`, one thread.
"""

import json
import os
import sqlite3
import struct
import subprocess
import sys
import time


def numpy_peer(db_file, collection):
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import numpy as np
    rows = sqlite3.connect("file:%s?mode=ro" % db_file, uri=True).execute(
        "SELECT id, text, vec FROM chunks WHERE collection_id = ? ORDER BY id", (collection,)).fetchall()
    ids = [r[0] for r in rows]
    texts = [r[1] for r in rows]
    V = np.frombuffer(b"".join(r[2] for r in rows), dtype="<f4").reshape(len(rows), -1)
    size = V.shape[1] * 4
    out = sys.stdout
    out.write("ready\n")
    out.flush()
    stdin = sys.stdin.buffer
    while True:
        q = stdin.read(size)
        if len(q) < size:
            return
        s = V @ np.frombuffer(q, dtype="<f4")
        best = np.argpartition(-s, 6)[:6]
        best = best[np.argsort(-s[best])]
        out.write(json.dumps([{"id": ids[i], "score": float(s[i]), "text": texts[i]} for i in best]) + "\n")
        out.flush()


if len(sys.argv) == 4 and sys.argv[1] == "--numpy":
    numpy_peer(sys.argv[2], sys.argv[3])
    sys.exit(0)

import http.client  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, Standin, cpu_ms, interleave, ms, report  # noqa: E402

port, token, db_file, faiss_program, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
pid = int(sys.argv[6]) if len(sys.argv) > 6 else 0
QUESTION = "When do the harbour tides turn?"
ARGS = {"ids": ["s"], "query": QUESTION, "k": 6}

runtime = Standin({"routes": [{"method": "POST", "path": "/api/embed", "repeat": True, "reply": {"embed": {"dim": 384}}}]})
bridge = Bridge(port, token)
bridge.call("set_setting", {"key": "endpoint", "value": runtime.url()})

embedder = http.client.HTTPConnection("127.0.0.1", runtime.port)
EMBED_BODY = json.dumps({"model": "m", "input": [QUESTION], "truncate": True})


def embed_question():
    t0 = time.perf_counter()
    embedder.request("POST", "/api/embed", EMBED_BODY, {"Content-Type": "application/json"})
    vec = json.loads(embedder.getresponse().read())["embeddings"][0]
    return time.perf_counter() - t0, vec


QUESTION_VECTOR = embed_question()[1]
QUESTION_BYTES = struct.pack("<%df" % len(QUESTION_VECTOR), *QUESTION_VECTOR)


class Peer:
    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     start_new_session=True)
        if self.proc.stdout.readline() != b"ready\n":
            raise SystemExit("%s did not start" % argv[0])

    def __call__(self):
        t0 = time.perf_counter()
        self.proc.stdin.write(QUESTION_BYTES)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        t = time.perf_counter() - t0
        if not line.startswith(b'[{"id":'):
            raise SystemExit("unexpected answer from a peer: %r" % line[:200])
        return t

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def ours():
    return bridge.timed("library_search", ARGS, check=lambda a: a.count(b'"chunk_id"') == 6)


faiss = Peer([faiss_program, db_file, "s"])
numpy = Peer(["/usr/bin/python3", os.path.abspath(__file__), "--numpy", db_file, "s"],
             env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
ours()  # the first search fills the collection's cache entry
cpu0 = cpu_ms(pid)
a, b = interleave(rounds, ours, faiss)
cpu = (cpu_ms(pid) - cpu0) / rounds
report("library_search 5,000 x 384 over the bridge", a, "faiss IndexFlatIP (a process of its own)", b,
       "program CPU %.2f ms a round; answer %d bytes" % (cpu, bridge.last_bytes))
a2, c = interleave(rounds, ours, numpy)
report("library_search 5,000 x 384 over the bridge", a2, "numpy V @ q (a process of its own)", c)
cpu0 = cpu_ms(pid)
alone = [ours() for _ in range(rounds)]
cpu = (cpu_ms(pid) - cpu0) / rounds
print("library_search alone, back to back (no peer between: its vectors still in the processor's caches): %s; "
      "program CPU %.2f ms a round" % (ms(alone), cpu))
embeds = [embed_question()[0] for _ in range(rounds)]
print("of which the question's embedding through the stand-in, asked from here: %s" % ms(embeds))
faiss.close(), numpy.close()
