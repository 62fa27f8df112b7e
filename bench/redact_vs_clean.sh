#!/usr/bin/env bash
# The redaction where the user meets it: the agent tool's run of bench/cli_vs_cat.sh (a `claude`
# stand-in printing about 100 MB of Claude Code lines, `agent_start` over the bridge, timed to
# the run's end on the page's event stream) over lines that each carry a key or a token, against
# the same run over the same bytes with the secrets swapped for prose, in the same run, rounds
# interleaved: what finding and replacing secrets adds to the wait (bench/cli_peer.py does the
# timing; bench/programs/cli_fixture.cpp writes both corpora and checks them with the
# program's redaction).
#
# Usage: bench/redact_vs_clean.sh
#   MV_BENCH_ROUNDS=n  rounds (default 3)
# Needs: the built program and bench programs (scripts/build), python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
fixture="$build/bench/mv_cli_fixture"
rounds="${MV_BENCH_ROUNDS:-3}"
bench_needs "$program" "$fixture"

bench_work

mkdir -p "$work/bin" "$work/secrets" "$work/clean"
"$fixture" secrets "$work/secrets/corpus.jsonl"
"$fixture" clean "$work/clean/corpus.jsonl"
printf '#!/bin/sh\nexec cat corpus.jsonl\n' > "$work/bin/claude"
chmod +x "$work/bin/claude"
PATH="$work/bin:/usr/bin:/bin" browser_mode_start "$work" "$program"
python3 "$here/bench/cli_peer.py" "$port_program" "$token" "$program_pid" "$rounds" run "$work/secrets" "$work/clean"
