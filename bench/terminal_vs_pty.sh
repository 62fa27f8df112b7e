#!/usr/bin/env bash
# `cat` of 100 MB through a terminal session to a browser-mode page, read from the page's event
# stream by a separate client over loopback, against python3 reading the same `cat` from a bare
# pseudo-terminal, in the same run, rounds interleaved (bench/terminal_peer.py does the timing).
#
# Usage: bench/terminal_vs_pty.sh [megabytes, default 100]
#   MV_BENCH_ROUNDS=n  rounds (default 5)
#   MV_BENCH_SIDE=ours|peer  one side alone
# Needs: the built program (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
megabytes="${1:-100}"
rounds="${MV_BENCH_ROUNDS:-5}"
bench_needs "$program"

bench_work

# Printable lines of 100 characters, as a build log or a listing gives.
mkdir -p "$work/files"
python3 -c '
import random, sys
random.seed(7)
alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;-_/"
line = lambda: "".join(random.choice(alphabet) for _ in range(99)) + "\n"
block = "".join(line() for _ in range(1000)).encode()
n = int(float(sys.argv[2]) * 1e6)
with open(sys.argv[1], "wb") as f:
    while n > 0:
        f.write(block[:n]); n -= len(block)' "$work/files/big.txt" "$megabytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
SHELL=/bin/sh browser_mode_start "$work" "$program"
python3 "$here/bench/terminal_peer.py" "$port_program" "$token" "$program_pid" "$work/files/big.txt" "$rounds"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
