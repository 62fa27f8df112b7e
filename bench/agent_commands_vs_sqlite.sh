#!/usr/bin/env bash
# The agent run commands asked over the bridge of a browser-mode program by a separate client and
# read to the last byte: reading a stored 10,000-event run (`agent_get`) against python3's
# sqlite3 with json.loads and the sqlite3 program selecting the same rows, a start on its own
# branch (`agent_start`) against `git worktree add -b`, and the stored flight record
# (`agent_flight`) against its target; in the same run, rounds interleaved
# (bench/agent_commands_peer.py does the timing; bench/programs/agent_fixture.cpp writes the
# stored runs).
#
# Usage: bench/agent_commands_vs_sqlite.sh
#   MV_BENCH_ROUNDS=n  rounds (default 21)
# Needs: the built program and bench programs (scripts/build), git, sqlite3, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_agent_fixture"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program" "$fixture"
command -v sqlite3 > /dev/null || { echo "missing: sqlite3" >&2; exit 1; }

bench_work

mkdir -p "$work/home"
HOME="$work/home" "$fixture" "$work/data/morrowvane"

# The start's repository, as bench_agent.cpp makes it: 300 committed files and a bare origin.
g() { GIT_CONFIG_NOSYSTEM=1 LC_ALL=C git -c user.name=Bench -c user.email=bench@example.invalid -c commit.gpgsign=false -c gc.auto=0 "$@"; }
repo="$work/start/repo"
mkdir -p "$repo/src"
g -C "$repo" init -q -b main
for i in $(seq 0 299); do echo "int f$i(void) { return $i; }" > "$repo/src/f$i.c"; done
g -C "$repo" add -A
g -C "$repo" commit -q -m first
g init -q --bare -b main "$work/start/origin.git"
g -C "$repo" remote add origin "$work/start/origin.git"
g -C "$repo" push -q origin main

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/agent_commands_peer.py" "$port_program" "$token" \
  "$work/data/morrowvane/morrowvane.sqlite" "$work" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
