#!/usr/bin/env bash
# The undo of a stored run with 1,000 checkpoints of 4 KiB (`agent_undo_all`, the command the
# run view calls), asked over the bridge of a browser-mode program by a separate client and read
# to the last byte of its answer, against that client opening, writing and closing the same
# 1,000 files of 4 KiB itself; in the same run, rounds interleaved (bench/undo_peer.py does the
# timing; bench/programs/agent_fixture.cpp writes one stored run for each round beforehand).
#
# Usage: bench/undo_vs_write_loop.sh
#   MV_BENCH_ROUNDS=n  rounds (default 21)
# Needs: the built program and bench programs (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_agent_fixture"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program" "$fixture"

bench_work

# One run to undo for every round and the warm-up; the project's files are written by the client.
mkdir -p "$work/home"
HOME="$work/home" "$fixture" "$work/data/morrowvane" --undo "$work/project" $((rounds + 1))

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/undo_peer.py" "$port_program" "$token" "$work/project" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
