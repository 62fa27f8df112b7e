#!/usr/bin/env bash
# The library's search over 5,000 passages of 384 components, asked over the bridge of a
# browser-mode program by a separate client and read to the last byte, against faiss's
# IndexFlatIP (bench/programs/faiss_peer.cpp) and numpy's V @ q, each in a process of its own over
# the same vectors, asked by the same client, in the same run, rounds interleaved
# (bench/library_search_peer.py does the timing; bench/programs/data_fixture.cpp writes the
# collection into the program's data folder, as BM_LibrarySearch5000x384 makes it).
#
# Usage: bench/library_search_vs_faiss.sh
#   MV_BENCH_ROUNDS=n  rounds (default 201)
# Needs: the built program and bench programs (scripts/build), python3 with numpy.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_data_fixture"
faiss_peer="$build/bench/mv_faiss_peer"
rounds="${MV_BENCH_ROUNDS:-201}"
bench_needs "$program" "$fixture" "$faiss_peer"

bench_work -p /var/tmp mv-bench-search-XXXXXX

"$fixture" library-search "$work/data/morrowvane"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
python3 "$here/bench/library_search_peer.py" "$port_program" "$token" "$work/data/morrowvane/library/library.sqlite" \
  "$faiss_peer" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
