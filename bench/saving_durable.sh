#!/usr/bin/env bash
# The user's acknowledged writes (a setting, a chat of 40 messages, a project added and removed)
# asked over the bridge of a browser-mode program by a separate client and read to the last
# byte, against a bare SQLite commit of the same setting row in WAL with synchronous=FULL (the
# client's own sqlite3 module, on a file beside the program's, same disk), rounds interleaved
# (bench/saving_durable_peer.py does the timing). Run it on each build to compare how the main
# database syncs its commits.
#
# Usage: bench/saving_durable.sh
#   MV_BENCH_ROUNDS=n  rounds (default 101)
# Needs: the built program (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
rounds="${MV_BENCH_ROUNDS:-101}"
bench_needs "$program"

# On the disk a user's data folder is on, not a tmpfs, so every sync is a real one.
bench_work -p /var/tmp mv-bench-saving-XXXXXX
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
mkdir -p "$work/project"
python3 "$here/bench/saving_durable_peer.py" "$port_program" "$token" "$work/peer.sqlite" "$work/project" \
  "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
