#!/usr/bin/env bash
# The list of a project's changes (`ship_info`, 1,000 changes among 10,000 files) asked over the
# bridge of a browser-mode program by a separate client and read to the last byte, against
# `git status --porcelain=v2 -z --untracked-files=all` in the same repository read to its last
# byte, in the same run, rounds interleaved (bench/git_status_peer.py does the timing).
#
# Usage: bench/git_status_vs_git.sh
#   MV_BENCH_ROUNDS=n  rounds (default 21)
# Needs: the built program (scripts/build), git, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program"

bench_work

# As bench_git.cpp makes it: 10,000 files over 100 folders, committed; then 500 of them changed
# and 500 new files beside them.
repo="$work/repo"
python3 - "$repo" <<'PY'
import os, sys
repo = sys.argv[1]
for i in range(10000):
    d = os.path.join(repo, "d%d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d.txt" % i), "w") as f:
        f.write("file %d\n" % i)
PY
g() { GIT_CONFIG_NOSYSTEM=1 LC_ALL=C git -c user.name=Bench -c user.email=bench@example.invalid -c commit.gpgsign=false -c gc.auto=0 "$@"; }
g -C "$repo" init -q -b main
g -C "$repo" add -A
g -C "$repo" commit -q -m first
python3 - "$repo" <<'PY'
import os, sys
repo = sys.argv[1]
for i in range(500):
    d = os.path.join(repo, "d%d" % (i % 100))
    with open(os.path.join(d, "f%d.txt" % i), "w") as f:
        f.write("changed\n")
    with open(os.path.join(d, "new%d.txt" % i), "w") as f:
        f.write("new\n")
PY

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/git_status_peer.py" "$port_program" "$token" "$repo" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
