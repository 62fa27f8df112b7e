#!/usr/bin/env python3
"""The review of 1,000 changed files over the bridge against `git diff -U3 HEAD`, in one run.

Called by bench/review_vs_git.sh with the running program's port, its key and the working copy.
Each round times (a) `review_hunks` of the stored run "bench": from the POST on a kept-alive
connection to the last byte of the answer read, and (b) `git diff -U3 HEAD` in the working
copy: from its start to the last byte of its output read and its exit. The two take turns, each
going first every other round. Prints the medians, their ratio, the program's CPU time a round
and the answer's size.

Standard library only.
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import time

port, token, repo, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pid = int(sys.argv[5]) if len(sys.argv) > 5 else 0

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
conn.connect()
conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
BODY = json.dumps({"cmd": "review_hunks", "args": {"runId": "bench"}, "page": "bench"}).encode()
HEADERS = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")


def cpu_ms():
    if not pid:
        return 0.0
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


size = 0


def ours():
    global size
    t0 = time.perf_counter()
    conn.request("POST", "/bridge/invoke", body=BODY, headers=HEADERS)
    answer = conn.getresponse().read()
    t = (time.perf_counter() - t0) * 1000
    if not answer.startswith(b'{"ok":true,"value":{"files":[{'):
        sys.exit("unexpected answer: %r" % answer[:300])
    size = len(answer)
    return t


def peer():
    t0 = time.perf_counter()
    out = subprocess.run(["git", "diff", "-U3", "HEAD"], cwd=repo, env=ENV, stdout=subprocess.PIPE, check=True).stdout
    t = (time.perf_counter() - t0) * 1000
    if not out:
        sys.exit("git printed nothing")
    return t


ours(), peer()  # warm both (page cache, the program's first call)
a, b = [], []
cpu0 = cpu_ms()
for r in range(rounds):
    if r % 2 == 0:
        a.append(ours()), b.append(peer())
    else:
        b.append(peer()), a.append(ours())
cpu = (cpu_ms() - cpu0) / rounds
ma, mb = statistics.median(a), statistics.median(b)
print("review over the bridge %.1f ms (%.1f-%.1f), git diff -U3 HEAD %.1f ms (%.1f-%.1f), ratio %.2f; "
      "program CPU %.1f ms a round; answer %d bytes" % (ma, min(a), max(a), mb, min(b), max(b), ma / mb, cpu, size))
