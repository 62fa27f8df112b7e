#!/usr/bin/env bash
# A run of an agent command-line tool as the page starts it (`agent_start` over the bridge of a
# browser-mode program, a separate client holding the page's event stream), whose `claude`
# stand-in prints about 100 MB of Claude Code lines (`exec cat`, as BM_HarnessRunClaude100MB),
# timed to the run's end on the stream; against the same bytes through `cat`'s pipe read line by
# line by the client, in the same run, rounds interleaved (bench/cli_peer.py does the timing;
# bench/programs/cli_fixture.cpp writes the lines).
#
# Usage: bench/cli_vs_cat.sh
#   MV_BENCH_ROUNDS=n  rounds (default 5)
# Needs: the built program and bench programs (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_cli_fixture"
rounds="${MV_BENCH_ROUNDS:-5}"
bench_needs "$program" "$fixture"

bench_work

mkdir -p "$work/bin" "$work/project"
"$fixture" claude "$work/project/corpus.jsonl"
printf '#!/bin/sh\nexec cat corpus.jsonl\n' > "$work/bin/claude"
chmod +x "$work/bin/claude"
PATH="$work/bin:/usr/bin:/bin" browser_mode_start "$work" "$program"
python3 "$here/bench/cli_peer.py" "$port_program" "$token" "$program_pid" "$rounds" cat "$work/project"
