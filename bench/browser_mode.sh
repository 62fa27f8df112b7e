# Sourced by the benchmarks that drive the program in browser mode from outside.
. "$(dirname "${BASH_SOURCE[0]}")/ready_address.sh"

# The build's folder and the program in it, as every benchmark finds them (MV_BUILD_DIR and
# MORROWVANE_BIN name others).
build="${MV_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
program="${MORROWVANE_BIN:-$build/src/startup/morrowvane}"

# bench_needs FILE...: ends the script with a sentence when one of the built programs is missing.
bench_needs() {
  local f
  for f in "$@"; do [ -x "$f" ] || { echo "missing: $f (scripts/build)" >&2; exit 1; }; done
}
#
# browser_mode_start WORK PROGRAM starts PROGRAM --serve --port 0 with a home, data and
# configuration folder of its own under WORK, waits for its ready line and sets program_pid,
# port_program and token. The caller stops program_pid.
browser_mode_start() {
  local work=$1 program=$2
  mkdir -p "$work/home" "$work/data" "$work/config"
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" MORROWVANE_NO_BROWSER=1 \
    "$program" --serve --port 0 > "$work/program.out" 2> "$work/program.err" &
  program_pid=$!
  local address
  address=$(ready_address "$work/program.out" "$work/program.err") || return 1
  port_program=$(echo "$address" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')
  token=${address##*key=}
}

# fetch URL [TOKEN BODY]: a GET, or with a token and a body a POST, over loopback; prints the body.
fetch() {
  python3 -c '
import sys, urllib.request
url, rest = sys.argv[1], sys.argv[2:]
headers = {"Authorization": "Bearer " + rest[0], "Content-Type": "application/json"} if rest else {}
req = urllib.request.Request(url, data=rest[1].encode() if rest else None, headers=headers)
print(urllib.request.urlopen(req, timeout=5).read().decode(), end="")' "$@"
}

# median N...: the median of the numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# bench_work [mktemp options]: makes the run's temporary folder, $work, and on exit stops the
# program (program_pid, once browser_mode_start has set it) and removes the folder.
bench_work() {
  work="$(mktemp -d "$@")"
  program_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  rm -rf "$work"
}
