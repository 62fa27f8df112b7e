# Sourced by the benchmarks that start the program in browser mode.
#
# ready_address OUT ERR waits (at most 30 s) for the ready line in the program's standard output
# OUT and prints the address with its key; without one it shows the program's errors (ERR) and
# fails.
ready_address() {
  local out=$1 err=$2 address
  for _ in $(seq 1 300); do
    grep -q "is ready at" "$out" 2>/dev/null && break
    sleep 0.1
  done
  address=$(grep -o 'http://127.0.0.1:[0-9]*/?key=[0-9a-f]*' "$out" | head -1)
  [ -n "$address" ] || { echo "the program printed no address:" >&2; cat "$err" >&2; return 1; }
  echo "$address"
}
