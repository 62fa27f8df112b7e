#!/usr/bin/env bash
# A built-in agent run of 300 list_files steps started over the bridge of a browser-mode program
# by a separate client, timed to the run's end on the page's event stream, against the same 301
# request bodies sent bare by that client to the same model stand-in (tests/fakes/http_standin.py),
# in the same run, rounds interleaved (bench/agent_run_peer.py does the timing).
#
# Usage: bench/agent_run_vs_bare.sh
#   MV_BENCH_ROUNDS=n  rounds (default 15)
# Needs: the built program (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
rounds="${MV_BENCH_ROUNDS:-15}"
bench_needs "$program"

bench_work

# The in-process benchmark's project: two folders the run lists and 1,000 source files beside them.
project="$work/project"
for d in 0 1; do
  for f in $(seq 0 19); do
    mkdir -p "$project/d$d/sub$((f % 4))" && echo x > "$project/d$d/sub$((f % 4))/f$f.txt"
  done
done
for d in $(seq 0 49); do
  mkdir -p "$project/src/m$d"
  for f in $(seq 0 19); do echo 'int x;' > "$project/src/m$d/f$f.cpp"; done
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
python3 "$here/bench/agent_run_peer.py" "$port_program" "$token" "$project" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
