#!/usr/bin/env python3
"""The spectrum frames to a browser-mode page against parec of the same monitor, in one run.

Called by bench/spectrum_vs_parec.sh with the running program's port, key and pid and the rounds
(PULSE_SERVER names the script's own sound server). Each round (a) subscribes the page to the
spectrum (`sysaudio_start` with a channel, as the visualizer calls it), lets 1 s pass (the
stream's start), then for 5 s counts the frames arriving on the page's event stream and the
program's CPU time (every thread), and stops it (`sysaudio_stop`); and (b) runs `parec
--latency-msec=21` of the default monitor (the capture's own fragments of 1024 frames) to
/dev/null for the same 1 s and 5 s, its CPU time counted over the same 5 s. The two take turns,
each going first every other round, after one untimed round of each. Prints frames a second, CPU
milliseconds a second of each (all threads, from the scheduler's counts), their ratio and the target (1.5 times parec's, plus 2 ms).
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import Bridge, Events, interleave, load, scan  # noqa: E402

port, token, pid, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PAGE = "bench"
START, LISTEN = 1.0, 5.0


def cpu_ms(pid):
    """CPU time of the threads of PID, in milliseconds from the scheduler's nanoseconds: a 5 s
    window in /proc/PID/stat's 10 ms ticks would be worth 2 ms a second. Every thread counted
    here lives through the window (the capture's, the server's, parec's one)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e6


bridge = Bridge(port, token, PAGE)
events = Events(port, token, PAGE)
session = [0]
ours_cpu, ours_frames, parec_cpu = [], [], []


def ours():
    session[0] += 1
    marker = b'data: {"channel":%d,"seq":' % session[0]
    v = bridge.call("sysaudio_start", {"sessionId": session[0], "onFrame": {"__channel": session[0]}})
    if not v or not v.get("rate"):
        raise SystemExit("sysaudio_start: %r" % v)
    scan(events, seconds=START)
    c0 = cpu_ms(pid)
    t0 = time.perf_counter()
    t, frames, _ = scan(events, marker, seconds=LISTEN)
    cpu = cpu_ms(pid) - c0
    secs = t - t0
    bridge.call("sysaudio_stop", {"sessionId": session[0]})
    ours_cpu.append(cpu / secs)
    ours_frames.append(frames / secs)
    return secs


def peer():
    p = subprocess.Popen(["parec", "--latency-msec=21", "--format=float32le", "--rate=48000", "--channels=2",
                          "-d", "@DEFAULT_MONITOR@"], stdout=subprocess.DEVNULL, start_new_session=True)
    time.sleep(START)
    c0 = cpu_ms(p.pid)
    t0 = time.perf_counter()
    time.sleep(LISTEN)
    cpu = cpu_ms(p.pid) - c0
    secs = time.perf_counter() - t0
    p.terminate()
    if p.wait() not in (0, -15):
        raise SystemExit("parec failed (%d)" % p.returncode)
    parec_cpu.append(cpu / secs)
    return secs


print("load before: %s" % load())
c0 = cpu_ms(pid)
time.sleep(LISTEN)
print("program idle, the page's stream open: CPU %.2f ms/s" % ((cpu_ms(pid) - c0) / LISTEN))
interleave(rounds, ours, peer)
# The untimed first round of each is not counted.
ours_cpu, ours_frames, parec_cpu = ours_cpu[1:], ours_frames[1:], parec_cpu[1:]
o, p, f = statistics.median(ours_cpu), statistics.median(parec_cpu), statistics.median(ours_frames)
target = 1.5 * p + 2
print("spectrum to the page: %.1f frames/s (%.1f-%.1f) received, program CPU %.2f ms/s (%.2f-%.2f); "
      "parec --latency-msec=21 CPU %.2f ms/s (%.2f-%.2f); ratio %.2f; target <= %.2f ms/s: %s; %d rounds"
      % (f, min(ours_frames), max(ours_frames), o, min(ours_cpu), max(ours_cpu), p, min(parec_cpu), max(parec_cpu),
         o / p if p else float("inf"), target, "met" if o <= target else "NOT met", rounds))
print("load after: %s" % load())
