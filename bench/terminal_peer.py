#!/usr/bin/env python3
"""`cat` of a file through a terminal session to a browser-mode page's event stream against
python3 reading the same `cat` from a bare pseudo-terminal, in one run.

Called by bench/terminal_vs_pty.sh with the running program's port, its key and pid, the file
and the rounds. Each round (a) opens a terminal session for a page whose event stream this
process reads over loopback, types `stty raw -echo; exec cat FILE` and times from that call to
the session's exit event, counting the bytes of the Base64 "data" events; and (b) times `cat
FILE` into a bare pseudo-terminal read here in 64 KiB reads until its end. The two take turns,
each going first every other round. Prints the medians in MiB/s, their ratio, and the
program's resident memory before the first round and half a second after the last.

Standard library only.
"""

import http.client
import json
import os
import pty
import socket
import statistics
import subprocess
import sys
import time
import tty

port, token, pid, path, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
size = os.path.getsize(path)
HEADERS = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}


def rss_mib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def invoke(conn, page, cmd, args):
    conn.request("POST", "/bridge/invoke", body=json.dumps({"cmd": cmd, "args": args, "page": page}).encode(),
                 headers=HEADERS)
    return json.loads(conn.getresponse().read())


def ours(r):
    page = "bench-%d" % r
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    events = socket.create_connection(("127.0.0.1", port))
    events.sendall(("GET /bridge/events?page=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                    "Accept: text/event-stream\r\n\r\n" % (page, port, token)).encode())
    opened = invoke(conn, page, "terminal_open",
                    {"projectPath": os.path.dirname(path), "cols": 80, "rows": 24, "onEvent": {"__channel": 1}})
    if not opened.get("ok"):
        sys.exit("terminal_open: %r" % opened)
    tid = opened["value"]["id"]
    t0 = time.perf_counter()
    invoke(conn, page, "terminal_write", {"id": tid, "data": "stty raw -echo; exec cat %s\n" % path})
    # Only the data events' Base64 is counted: the length between `"data":"` and its closing quote.
    # Each event is searched where it lies in what was received, not copied out first: a copy of
    # every 44 KB event cost this client more than the program's own Base64.
    got, pending = 0, b""
    marker = b'"type":"data","data":"'
    while True:
        chunk = events.recv(1 << 20)
        if not chunk:
            sys.exit("the event stream ended early")
        pending = pending + chunk if pending else chunk
        start = 0
        while True:
            end = pending.find(b"\n\n", start)
            if end < 0:
                break
            at = pending.find(marker, start, min(end, start + 4096))  # the first also holds the HTTP head
            if at >= 0:
                got += (end - (at + len(marker)) - len(b'"}}')) // 4 * 3
            elif pending.find(b'"type":"exit"', start, end) >= 0:
                t = time.perf_counter() - t0
                events.close()
                conn.close()
                if got < size:
                    sys.exit("the page got %d of %d bytes" % (got, size))
                return t
            start = end + 2
        pending = pending[start:]


def peer():
    m, s = pty.openpty()
    tty.setraw(s)
    t0 = time.perf_counter()
    p = subprocess.Popen(["cat", path], stdin=s, stdout=s, stderr=s, close_fds=True)
    os.close(s)
    n = 0
    while True:
        try:
            b = os.read(m, 65536)
        except OSError:
            break
        if not b:
            break
        n += len(b)
    t = time.perf_counter() - t0
    p.wait()
    os.close(m)
    if n < size:
        sys.exit("the bare terminal gave %d of %d bytes" % (n, size))
    return t


side = os.environ.get("MV_BENCH_SIDE", "both")
before = rss_mib()
a, b = [], []
for r in range(rounds):
    if side == "ours":
        a.append(ours(r))
    elif side == "peer":
        b.append(peer())
    elif r % 2 == 0:
        a.append(ours(r)), b.append(peer())
    else:
        b.append(peer()), a.append(ours(r))
time.sleep(0.5)
after = rss_mib()
mib = size / (1 << 20)
if side != "both":
    times = a or b
    m = statistics.median(times)
    print("%s %.1f MiB/s (%.0f ms; %.0f-%.0f); resident %.1f -> %.1f MiB"
          % ("page" if a else "bare pty", mib / m, m * 1000, min(times) * 1000, max(times) * 1000, before, after))
    sys.exit(0)
ma, mb = statistics.median(a), statistics.median(b)
print("page %.1f MiB/s (%.0f ms; %.0f-%.0f), bare pty %.1f MiB/s (%.0f ms; %.0f-%.0f), ratio %.2f; "
      "resident %.1f -> %.1f MiB" % (mib / ma, ma * 1000, min(a) * 1000, max(a) * 1000, mib / mb, mb * 1000,
                                      min(b) * 1000, max(b) * 1000, mb / ma, before, after))
