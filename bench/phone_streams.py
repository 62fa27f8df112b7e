#!/usr/bin/env python3
"""Event streams of the phone server, for bench/remote_vs_nginx.sh: each watcher is one
`curl --http2 -N` of a run's event stream over TLS, read here as its lines arrive.

  phone_streams.py latency N SECONDS URL TOKEN    -> "median_ms p99_ms count": from the note's
      "t=<steady clock ns>" stamp (made by the server right before push_event) to this process
      reading the line, over every watcher's every event after the first second
  phone_streams.py idle N SECONDS URL TOKEN PID   -> "cpu_ms_per_s_none cpu_ms_per_s_with": the
      server's CPU per second over SECONDS with no stream, then with N streams open (each given
      the whole run first, then idle), measured after they have read it
"""
import json
import os
import selectors
import subprocess
import sys
import time


def watchers(n, url, token):
    procs = []
    for _ in range(n):
        procs.append(subprocess.Popen(
            ["curl", "-sk", "-N", "--http2", "-H", f"Authorization: Bearer {token}", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
    return procs


def stop(procs):
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks * 1000.0 / os.sysconf("SC_CLK_TCK")


def drain(procs, seconds, on_line=None):
    sel = selectors.DefaultSelector()
    bufs = {}
    for p in procs:
        os.set_blocking(p.stdout.fileno(), False)
        sel.register(p.stdout, selectors.EVENT_READ, p)
        bufs[p] = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            p = key.data
            chunk = p.stdout.read(65536) or b""
            now = time.monotonic_ns()
            bufs[p] += chunk
            *lines, bufs[p] = bufs[p].split(b"\n")
            if on_line:
                for line in lines:
                    on_line(line, now)
    sel.close()


def latency(n, seconds, url, token):
    procs = watchers(n, url, token)
    start = time.monotonic_ns() + 1_000_000_000
    got = []

    def on_line(line, now):
        if not line.startswith(b"data: "):
            return
        text = json.loads(line[6:]).get("text", "")
        if text.startswith("t="):
            stamp = int(text[2:])
            if stamp > start:
                got.append((now - stamp) / 1e6)

    drain(procs, seconds + 1, on_line)
    stop(procs)
    got.sort()
    if not got:
        print("0 0 0")
        return
    print(f"{got[len(got) // 2]:.2f} {got[min(len(got) - 1, len(got) * 99 // 100)]:.2f} {len(got)}")


def idle(n, seconds, url, token, pid):
    a = cpu_ms(pid)
    time.sleep(seconds)
    none = (cpu_ms(pid) - a) / seconds
    procs = watchers(n, url, token)
    drain(procs, 5)  # every stream has read the whole run
    a = cpu_ms(pid)
    drain(procs, seconds)
    with_streams = (cpu_ms(pid) - a) / seconds
    stop(procs)
    print(f"{none:.1f} {with_streams:.1f}")


if __name__ == "__main__":
    mode, n, seconds, url, token = sys.argv[1:6]
    if mode == "latency":
        latency(int(n), float(seconds), url, token)
    else:
        idle(int(n), float(seconds), url, token, int(sys.argv[6]))
