#!/usr/bin/env bash
# An agent arena of three built-in contenders on a project of 10,000 committed files, started over
# the bridge of a browser-mode program by a separate client and timed to the start's answer and to
# the arena's end on the page's event stream, against the git a shell runs for the same worktrees
# and captures, started from that client, in the same run, rounds interleaved
# (bench/arena_peer.py does the timing; bench/programs/review_fixture.cpp makes the project; the
# contenders' model is tests/fakes/http_standin.py, started by arena_peer.py, answering every turn
# at once with "DONE").
#
# Usage: bench/arena_vs_git.sh
#   MV_BENCH_ROUNDS=n  rounds (default 7)
# Needs: the built program and bench programs (scripts/build), git, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_review_fixture"
rounds="${MV_BENCH_ROUNDS:-7}"
bench_needs "$program" "$fixture"

bench_work

"$fixture" --arena "$work/repo"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/arena_peer.py" "$port_program" "$token" "$work/repo" "$work/peer" "$rounds" \
  "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
