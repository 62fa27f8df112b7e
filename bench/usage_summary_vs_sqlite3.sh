#!/usr/bin/env bash
# The usage summary over 100,000 rows of the last 30 days, asked over the bridge of a browser-mode
# program by a separate client and read to the last byte, against the `sqlite3` program running
# the summary's grouped query on the same file, started by the same client and read to its exit,
# in the same run, rounds interleaved (bench/usage_summary_peer.py does the timing;
# bench/programs/data_fixture.cpp writes the rows into the program's database, as
# BM_UsageSummary100k makes them).
#
# Usage: bench/usage_summary_vs_sqlite3.sh
#   MV_BENCH_ROUNDS=n  rounds (default 21)
# Needs: the built program and bench programs (scripts/build), python3, sqlite3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_data_fixture"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program" "$fixture"

bench_work -p /var/tmp mv-bench-usage-XXXXXX

"$fixture" usage "$work/data/morrowvane" "$work/sqlite3.args"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
python3 "$here/bench/usage_summary_peer.py" "$port_program" "$token" "$work/data/morrowvane/morrowvane.sqlite" \
  "$work/sqlite3.args" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
