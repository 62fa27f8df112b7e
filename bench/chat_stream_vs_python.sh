#!/usr/bin/env bash
# A chat streamed to a browser-mode page (a model stand-in's NDJSON lines, read, turned into
# events and written to the page's event stream until its done event) against python3's
# json.loads of the same lines in memory, in the same run, rounds interleaved
# (bench/chat_stream_peer.py does the timing).
#
# Usage: bench/chat_stream_vs_python.sh [megabytes, default 100]
#   MV_BENCH_ROUNDS=n  rounds (default 5)
# Needs: the built program (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
megabytes="${1:-100}"
rounds="${MV_BENCH_ROUNDS:-5}"
bench_needs "$program"

bench_work

browser_mode_start "$work" "$program"
python3 "$here/bench/chat_stream_peer.py" "$port_program" "$token" "$megabytes" "$rounds"
