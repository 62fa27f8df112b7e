#!/usr/bin/env bash
# Ship plan and execute of 500 changed files of a 2,000-file repository, asked over the bridge of a
# browser-mode program by a separate client and read to the last byte of each answer, against the
# same work done by git started from that client (`git status` plus one `git hash-object` for the
# plan, `git add` plus `git commit` for the commit), in the same run, rounds interleaved
# (bench/ship_peer.py does the timing; bench/programs/review_fixture.cpp makes the repository).
#
# Usage: bench/ship_vs_git.sh
#   MV_BENCH_ROUNDS=n  rounds of each pair (default 15)
# Needs: the built program and bench programs (scripts/build), git, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_review_fixture"
rounds="${MV_BENCH_ROUNDS:-15}"
bench_needs "$program" "$fixture"

bench_work

"$fixture" --ship "$work/repo"
# A commit changes its repository, so every commit (each side's, the warm-ups' too) gets a copy of
# its own, made here; git's first look at a copy rewrites its index (a copy's files have new
# inodes), untimed.
mkdir -p "$work/copies"
for n in $(seq 0 $((2 * rounds + 1))); do
  cp -a "$work/repo" "$work/copies/$n"
  GIT_CONFIG_NOSYSTEM=1 git -C "$work/copies/$n" status --porcelain > /dev/null
done
sync
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/ship_peer.py" "$port_program" "$token" "$work/repo" "$work/copies" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
