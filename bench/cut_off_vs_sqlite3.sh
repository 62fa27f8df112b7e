#!/usr/bin/env bash
# The cut-off list of 200 interrupted runs of 10,000 events each, asked over the bridge of a
# browser-mode program by a separate client (`background_cut_off`, as the agents page asks) and
# read to the last byte, against the `sqlite3` program running the list's statement on the same
# file, started by the same client and read to its exit, in the same run, rounds interleaved
# (bench/cut_off_peer.py does the timing; bench/programs/data_fixture.cpp writes the runs into
# the program's database, as BM_BackgroundCutOff200x10k makes them).
#
# Usage: bench/cut_off_vs_sqlite3.sh
#   MV_BENCH_ROUNDS=n  rounds (default 101)
# Needs: the built program and bench programs (scripts/build), python3, sqlite3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_data_fixture"
rounds="${MV_BENCH_ROUNDS:-101}"
bench_needs "$program" "$fixture"

bench_work -p /var/tmp mv-bench-cut-off-XXXXXX

"$fixture" cut-off "$work/data/morrowvane" "$work/sqlite3.args"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
python3 "$here/bench/cut_off_peer.py" "$port_program" "$token" "$work/data/morrowvane/morrowvane.sqlite" \
  "$work/sqlite3.args" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
