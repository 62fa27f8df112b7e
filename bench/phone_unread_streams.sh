#!/usr/bin/env bash
# The phone server under one paired device that asks and never reads: 16 HTTP/2 connections of
# 100 streams each (1,600), every stream's window 0 from the start, never a WINDOW_UPDATE
# (tests/remote/programs/h2_unread.py, a process of its own), first on GET /api/agents/{id} of
# the stored 10 000-event run, then on that live run's event stream. For each: the server's
# resident memory idle and at its highest while the streams are held, its CPU over the hold,
# what the client got (answered, refused, reset), and an honest client's GET /api/me from
# another tailnet address meanwhile (curl, 10 times: the median and the slowest).
# Runs in a network namespace of its own (unshare -n, needs root) with 100.64.0.1 and 100.64.0.2
# on its loopback.
#
# Usage: bench/phone_unread_streams.sh [seconds held per route, default 20]
# Needs: scripts/build (mv_remote_server), python3, openssl, curl.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then exec unshare -n "$0" --inside "$@"; fi
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MV_BUILD_DIR:-$here/build}"
server="$build/bench/mv_remote_server"
client="$here/tests/remote/programs/h2_unread.py"
hold="${1:-20}"
for tool in python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "missing: $server (scripts/build)" >&2; exit 1; }

ip link set lo up
ip addr add 100.64.0.1/32 dev lo
ip addr add 100.64.0.2/32 dev lo
work="$(mktemp -d "$here/bench/.unread-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 1 -subj "/CN=bench.tail1.ts.net" -addext "subjectAltName=IP:100.64.0.1" 2>/dev/null
mkdir -p "$work/data"
"$server" 100.64.0.1 47831 "$work/cert.pem" "$work/key.pem" 2 "$work/data" runs > "$work/server.out" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1200); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.05; done
token="$(awk '/ready/{print $2}' "$work/server.out")"
[ -n "$token" ] || { echo "the server did not start" >&2; exit 1; }

rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$server_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
hz="$(getconf CLK_TCK)"
honest() {
  for _ in $(seq 10); do
    curl -sk --http2 --interface 100.64.0.2 -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 20 \
      -H "Authorization: Bearer $token" https://100.64.0.1:47831/api/me
  done
}

# Each route once by an honest client first, so "idle" holds what the route itself leaves behind.
for path in /api/agents/bench-10k /api/agents/bench-idle/events; do
  curl -sk --http2 -o /dev/null --max-time 3 -H "Authorization: Bearer $token" "https://100.64.0.1:47831$path" || true
done
sleep 1

printf '| route | idle MiB | held MiB | growth MiB | CPU %% of a core, held | client | honest /api/me median / slowest s |\n'
printf '| --- | ---: | ---: | ---: | ---: | --- | --- |\n'
for path in /api/agents/bench-10k /api/agents/bench-idle/events; do
  idle="$(rss_kib)"
  rm -f "$work/settled"
  H2_TOKEN="$token" PHONE_SRC=100.64.0.1 python3 "$client" 100.64.0.1 47831 "$path" 16 100 "$work/settled" "$hold" \
    > "$work/client.out" &
  cpid=$!
  pids+=($cpid)
  # The highest resident memory from the first request to the client's end, every 50 ms.
  (
    peak=0
    while kill -0 "$cpid" 2>/dev/null; do
      now="$(rss_kib)"
      [ "$now" -gt "$peak" ] && peak="$now" && echo "$peak" > "$work/peak"
      sleep 0.05
    done
  ) &
  sampler=$!
  for _ in $(seq 2400); do [ -f "$work/settled" ] && break; sleep 0.05; done
  t0="$(cpu_ticks)"
  s0="$(date +%s.%N)"
  honest > "$work/honest.out"
  wait "$cpid" || true
  wait "$sampler" || true
  peak="$(cat "$work/peak")"
  t1="$(cpu_ticks)"
  s1="$(date +%s.%N)"
  cpu="$(awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v hz="$hz" 'BEGIN{printf "%.1f", 100*(b-a)/hz/(e-s)}')"
  got="$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%d answered, %d refused, %d reset" % (d["answered"], d["refused"], d["reset"]))' "$work/client.out")"
  lat="$(sort -k2 -n "$work/honest.out" | awk '{c[NR]=$1; t[NR]=$2} END{ok=1; for(i=1;i<=NR;i++) if(c[i]!="200") ok=0; printf "%s / %s%s", t[int((NR+1)/2)], t[NR], ok?"":" (not all 200)"}')"
  printf '| %s | %.1f | %.1f | %.1f | %s | %s | %s |\n' "$path" "$(echo "$idle/1024" | bc -l)" \
    "$(echo "$peak/1024" | bc -l)" "$(echo "($peak-$idle)/1024" | bc -l)" "$cpu" "$got" "$lat"
done
printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
