#!/usr/bin/env bash
# Tool calls through a browser-mode program's tool-server commands, asked over its bridge by a
# separate client and read to the last byte of each answer, against bench/mcp_peer.py's bare
# JSON-lines client talking to the same servers directly from that client, in the same run,
# rounds interleaved (bench/tool_server_peer.py does the timing). The servers are the pinned
# server-everything and server-filesystem of tests/peers.
#
# Usage: bench/tool_server_vs_python.sh
#   MV_BENCH_ROUNDS=n  rounds of the 5 MB read and of the connect (default 21); the echo call
#                      gets 20 times as many
# Needs: the built program (scripts/build), the test peers (scripts/setup), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
peers="$here/tests/peers/node_modules/.bin"
rounds="${MV_BENCH_ROUNDS:-21}"
bench_needs "$program"
[ -x "$peers/mcp-server-everything" ] || { echo "missing: $peers (scripts/setup)" >&2; exit 1; }

bench_work

# BM_McpLargeRead's file: 50,000 lines of 100 bytes in a folder of its own.
mkdir -p "$work/files"
awk 'BEGIN { l = sprintf("%99s", ""); gsub(/ /, "x", l); for (i = 0; i < 50000; i++) print l }' > "$work/files/big.txt"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
browser_mode_start "$work" "$program"
HOME="$work/home" python3 "$here/bench/tool_server_peer.py" "$port_program" "$token" "$peers" "$work/files" "$rounds" "$program_pid"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
