#!/usr/bin/env python3
"""Start-up and idle memory of browser mode against nginx, rounds interleaved, in one run.

Called by bench/start_vs_nginx.sh. Each round starts nginx (one worker) and times exec to the
moment its port takes a connection, then starts the program (browser mode, its own folders, made
by one start before the rounds) and times exec to its ready line, then starts it once more on
fresh folders (a first start: the data folder made, the database created and brought to the
current schema). Half a second after each start, its proportional set size (PSS,
/proc/PID/smaps_rollup, summed over the process and its children) is read, then it is stopped.
Prints the medians and the ratios on three lines.

Standard library only.
"""

import os
import signal
import socket
import statistics
import subprocess
import sys
import time

program, work, nginx_conf, nginx_port, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])


def env_in(folder):
    e = dict(os.environ, HOME=folder + "/home", XDG_DATA_HOME=folder + "/data", XDG_CONFIG_HOME=folder + "/config",
             MORROWVANE_NO_BROWSER="1")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        e.pop(name, None)
    return e


env = env_in(work)


def tree(pid):
    """The process and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def nginx_round():
    t0 = time.perf_counter()
    child = subprocess.Popen(["nginx", "-p", work + "/nginx", "-c", nginx_conf], stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", nginx_port), timeout=1).close()
            break
        except OSError:
            if child.poll() is not None:
                raise SystemExit("nginx did not start")
            time.sleep(0.0002)
    took = time.perf_counter() - t0
    time.sleep(0.5)
    pss = pss_kib(child.pid)
    child.send_signal(signal.SIGQUIT)
    child.wait()
    return took, pss


def program_round(folders=None):
    e = env
    if folders:
        for sub in ("home", "data", "config"):
            os.makedirs(folders + "/" + sub)
        e = env_in(folders)
    t0 = time.perf_counter()
    child = subprocess.Popen([program, "--serve", "--port", "0"], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    line = child.stdout.readline()
    took = time.perf_counter() - t0
    if not line.startswith(b"Morrowvane is ready at "):
        raise SystemExit("the program printed no ready line: %r" % line)
    time.sleep(0.5)
    pss = pss_kib(child.pid)
    child.terminate()
    child.wait()
    return took, pss


program_round()  # makes the data folder and its database: the timed starts are ordinary ones
n_start, n_pss, p_start, p_pss, f_start = [], [], [], [], []
for r in range(rounds):
    t, m = nginx_round()
    n_start.append(t * 1000)
    n_pss.append(m / 1024)
    t, m = program_round()
    p_start.append(t * 1000)
    p_pss.append(m / 1024)
    t, _ = program_round("%s/fresh-%d" % (work, r))
    f_start.append(t * 1000)
ns, ps = statistics.median(n_start), statistics.median(p_start)
nm, pm = statistics.median(n_pss), statistics.median(p_pss)
print("start to ready, %d rounds: program %.1f ms (%.1f-%.1f), nginx to a listening port %.1f ms (%.1f-%.1f), "
      "ratio %.2f" % (rounds, ps, min(p_start), max(p_start), ns, min(n_start), max(n_start), ps / ns))
fs = statistics.median(f_start)
print("first start on fresh folders, %d rounds: program %.1f ms (%.1f-%.1f), ratio to nginx %.2f"
      % (rounds, fs, min(f_start), max(f_start), fs / ns))
print("idle PSS: program %.2f MiB (%.2f-%.2f), nginx with one worker %.2f MiB (%.2f-%.2f), ratio %.2f"
      % (pm, min(p_pss), max(p_pss), nm, min(n_pss), max(n_pss), pm / nm))
