#!/bin/bash
# Resident memory of the real program in browser mode after passes of hostile arguments over
# every command in the catalogue (bench/hostile_arguments.py, a separate client over the real
# bridge). Prints the idle figure and the figure after each pass, in MiB, and the machine's load.
#
# Usage: bench/hostile_arguments.sh [PROGRAM] [PASSES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/browser_mode.sh"
program=${1:-$here/build/src/startup/morrowvane}
passes=${2:-2}
work=$(mktemp -d /tmp/mv-hostile.XXXXXX)
cleanup() {
  [ -n "${program_pid:-}" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
browser_mode_start "$work" "$program"
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$program_pid/status"; }
settle() { sleep 3; }
settle
echo "idle: $(rss) MiB resident (load $(cut -d' ' -f1-3 /proc/loadavg))"
for pass in $(seq 1 "$passes"); do
  start=$(date +%s.%N)
  result=$(python3 "$here/bench/hostile_arguments.py" "$port_program" "$token" \
    "$here/src/app/command_catalogue.cpp" "$pass")
  took=$(echo "$(date +%s.%N) - $start" | bc)
  settle
  kill -0 "$program_pid" || { echo "the program ended during pass $pass"; cat "$work/program.err"; exit 1; }
  printf 'after pass %d: %s MiB resident (%s, %.0f s, load %s)\n' "$pass" "$(rss)" "$result" "$took" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
done
