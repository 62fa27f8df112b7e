#!/usr/bin/env bash
# The review of a run that changed 1,000 files, asked over the bridge of a browser-mode program
# by a separate client and read to the last byte, against `git diff -U3 HEAD` on the same
# working copy read to its last byte, in the same run, rounds interleaved
# (bench/review_peer.py does the timing; bench/programs/review_fixture.cpp makes the working
# copy and the stored run).
#
# Usage: bench/review_vs_git.sh
#   MV_BENCH_ROUNDS=n  rounds (default 21)
# Needs: the built program and bench programs (scripts/build), git, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_review_fixture"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program" "$fixture"

bench_work

mkdir -p "$work/home"
HOME="$work/home" "$fixture" "$work/data/morrowvane" "$work/repo"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/review_peer.py" "$port_program" "$token" "$work/repo" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
