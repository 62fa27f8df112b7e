#!/usr/bin/env bash
# Indexing 200 documents of about 2,000 characters from scratch, asked over the bridge of a
# browser-mode program by a separate client until the page's event stream says the run is done,
# against the bare loop of bench/library_index_peer.py over the same files and the same embedding
# stand-in, in the same run, rounds interleaved (bench/indexing_peer.py does the timing;
# bench/programs/data_fixture.cpp writes the documents). Everything on a real disk folder.
#
# Usage: bench/indexing_vs_bare_loop.sh
#   MV_BENCH_ROUNDS=n  rounds (default 11)
# Needs: the built program and bench programs (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_data_fixture"
rounds="${MV_BENCH_ROUNDS:-11}"
bench_needs "$program" "$fixture"

bench_work -p /var/tmp mv-bench-index-XXXXXX

"$fixture" library-docs "$work"
mkdir -p "$work/peer"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
python3 "$here/bench/indexing_peer.py" "$port_program" "$token" "$work/docs200" "$work/peer" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
