#!/usr/bin/env python3
"""The undo of a stored run over the bridge against the write loop of the same files, in one run.

Called by bench/undo_vs_write_loop.sh with the running program's port, its key, the project
folder, the rounds and the program's pid. The program's data folder holds the stored runs
"undo-0" ... "undo-ROUNDS", each with a checkpoint of 4 KiB for each of the project's 1,000 files
f0.txt ... f999.txt (BM_UndoAllStored1000x4KiB's run). Before every round of either side, outside
the timing, this process overwrites those files with a short text, as the run left them:

- ours: `agent_undo_all` of the next stored run, from the POST on a kept-alive connection to the
  last byte of the answer (the 1,000 files restored, their rows dropped, the note appended);
- the peer: this process opening, writing (the same 4 KiB) and closing the same 1,000 files,
  BM_WriteLoop1000x4KiB's loop.

Rounds interleaved (each side first every other round) after one untimed round of each. After
each undo, outside the timing, every file is checked to hold its 4 KiB again.
"""

import os
import sys
import time

from outside import Bridge, cpu_ms, interleave, report

port, token, project, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pid = int(sys.argv[5]) if len(sys.argv) > 5 else 0
FILES = [os.path.join(project, "f%d.txt" % i) for i in range(1000)]
ORIGINAL = b"o" * 4096
bridge = Bridge(port, token, "bench")
cpu = []  # the program's CPU during each undo, in ms
undone = 0


def scribble():
    for path in FILES:
        with open(path, "wb") as f:
            f.write(b"changed by the run")


def undo():
    global undone
    scribble()
    run = "undo-%d" % undone
    undone += 1
    c0 = cpu_ms(pid)
    t = bridge.timed("agent_undo_all", {"id": run},
                     check=lambda a: a.count(b'.txt"') >= 1000 and b'"errors":[]' in a)
    cpu.append(cpu_ms(pid) - c0)
    for path in FILES:
        with open(path, "rb") as f:
            if f.read() != ORIGINAL:
                raise SystemExit("%s was not restored by %s" % (path, run))
    return t


def write_loop():
    scribble()
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    t0 = time.perf_counter()
    for path in FILES:
        fd = os.open(path, flags, 0o666)
        os.write(fd, ORIGINAL)
        os.close(fd)
    return time.perf_counter() - t0


a, b = interleave(rounds, undo, write_loop)
report("agent_undo_all of 1,000 checkpoints of 4 KiB", a, "the client's write loop", b,
       "%d rounds; program CPU %.1f ms a round; answer %d bytes" % (rounds, sum(cpu[1:]) / len(cpu[1:]),
                                                                    bridge.last_bytes))
