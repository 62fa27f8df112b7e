#!/usr/bin/env bash
# The phone server against nginx, same certificate, same number of workers, in the same run:
#   GET /api/me with a paired device's token (the server checks the token against 20 stored
#   digests and reads the agent defaults) against nginx serving the same bytes as a file, with
#   h2load over HTTP/2 (16 clients x 10 streams) and wrk over HTTP/1.1 (16 connections), and new
#   TLS handshakes per second (openssl s_time -new). Then the phone's run routes over TLS and
#   HTTP/2: GET /api/agents/{id} of a stored 10 000-event run against agent_get in process plus
#   nginx serving the same JSON bytes; GET /api/agents with 200 runs against agent_list in
#   process plus nginx serving its JSON bytes; the event stream's latency from push_event to the client's
#   read with 1 and 50 watchers (bench/phone_streams.py); the server's CPU per second with 50
#   idle watchers of a 10 000-event live run against none.
# Runs in a network namespace of its own (unshare -n, needs root) with 100.64.0.1 on its
# loopback, so the server may listen on a tailnet address.
#
# Usage: bench/remote_vs_nginx.sh [seconds per run, default 8] [workers, default 1]
# Needs: scripts/build, nginx, wrk, h2load (nghttp2-client), openssl, curl.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then exec unshare -n "$0" --inside "$@"; fi
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/nginx_peer.sh"
build="${MV_BUILD_DIR:-$here/build}"
server="$build/bench/mv_remote_server"
seconds="${1:-8}"
workers="${2:-1}"
for tool in nginx wrk h2load openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "missing: $server (scripts/build)" >&2; exit 1; }

ip link set lo up
ip addr add 100.64.0.1/32 dev lo
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 1 -subj "/CN=bench.tail1.ts.net" -addext "subjectAltName=IP:100.64.0.1" 2>/dev/null

mkdir -p "$work/data" "$work/root/api" "$work/nginx"
"$server" 100.64.0.1 47821 "$work/cert.pem" "$work/key.pem" "$workers" "$work/data" runs > "$work/server.out" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1200); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.05; done
token="$(awk '/ready/{print $2}' "$work/server.out")"
curl -sk -H "Authorization: Bearer $token" https://100.64.0.1:47821/api/me > "$work/root/api/me"
mkdir -p "$work/root/api/agents"
cp "$work/data/agent_get.json" "$work/root/api/agents/bench-10k"
cp "$work/data/agent_list.json" "$work/root/api/agents/index.json"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  http2_max_requests 1000000;
$(nginx_temp_paths "$work")
  server {
    listen 100.64.0.1:47822 ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/root;
    default_type application/json;
    add_header Cache-Control no-store;
    location = /api/agents { try_files /api/agents/index.json =404; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

h2() {  # port -> requests/s
  h2load -D "$seconds" -c 16 -m 10 -t 1 -H "authorization: Bearer $token" "https://100.64.0.1:$1/api/me" 2>/dev/null |
    awk '/^finished in/{gsub(",","",$4); print int($4)}'
}
h1() {
  wrk -t1 -c16 -d"${seconds}s" -H "Authorization: Bearer $token" "https://100.64.0.1:$1/api/me" 2>/dev/null |
    awk '/Requests\/sec/{print int($2)}'
}
hs() {
  openssl s_time -connect "100.64.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in .* real seconds/{print int($1 / $4)}' | tail -1
}
row() {  # name nginx ours
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN{printf "| %s | %d/s | %d/s | %.2f |\n", n, a, b, (a ? b / a : 0)}'
}
echo "| case ($workers worker(s)) | nginx | phone server | ratio |"
echo "|---|---|---|---|"
row "GET /api/me, HTTP/2, h2load 16x10" "$(h2 47822)" "$(h2 47821)"
row "GET /api/me, HTTP/1.1, wrk 16" "$(h1 47822)" "$(h1 47821)"
row "new TLS handshakes, openssl s_time" "$(hs 47822)" "$(hs 47821)"

# One GET at a time of the 10 000-event run's first page: the phone's route, and nginx sending agent_get's bytes.
h2one() {  # port [path] -> mean ms per request
  h2load -n 60 -c 1 -m 1 -t 1 -H "authorization: Bearer $token" "https://100.64.0.1:$1${2:-/api/agents/bench-10k}" 2>/dev/null |
    awk '/^time for request:/{v=$6; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else {sub("s","",v); v*=1000}; print v}'
}
get_ms="$(awk '/agent_get_ms/{print $2}' "$work/server.out")"
bytes="$(stat -c %s "$work/data/agent_get.json")"
phone_ms="$(h2one 47821)"
nginx_ms="$(h2one 47822)"
echo
echo "| case | phone server | peer: agent_get in process + nginx sending its $bytes bytes | ratio |"
echo "|---|---|---|---|"
awk -v a="$phone_ms" -v g="$get_ms" -v n="$nginx_ms" 'BEGIN{printf "| GET /api/agents/{id}, first page of 10 000 events, HTTP/2, one at a time | %.1f ms | %.1f + %.1f = %.1f ms | %.2f |\n", a, g, n, g + n, a / (g + n)}'
# The list of 200 runs: the phone's route against agent_list in process plus nginx sending its bytes.
list_ms="$(awk '/agent_list_ms/{print $2}' "$work/server.out")"
list_bytes="$(stat -c %s "$work/data/agent_list.json")"
phone_list_ms="$(h2one 47821 /api/agents)"
nginx_list_ms="$(h2one 47822 /api/agents)"
awk -v a="$phone_list_ms" -v g="$list_ms" -v n="$nginx_list_ms" -v b="$list_bytes" 'BEGIN{printf "| GET /api/agents, 200 runs (agent_list: %d bytes), HTTP/2, one at a time | %.2f ms | %.2f + %.2f = %.2f ms | %.2f |\n", b, a, g, n, g + n, a / (g + n)}'

streams="$here/bench/phone_streams.py"
echo
echo "| event stream over TLS and HTTP/2 | median | p99 | events read |"
echo "|---|---|---|---|"
for n in 1 50; do
  read -r med p99 count < <(python3 "$streams" latency "$n" "$seconds" "https://100.64.0.1:47821/api/agents/bench-tick/events" "$token")
  echo "| push_event to the client's read, $n watcher(s) | $med ms | $p99 ms | $count |"
done
read -r none with < <(python3 "$streams" idle 50 "$seconds" "https://100.64.0.1:47821/api/agents/bench-idle/events" "$token" "$server_pid")
echo
echo "| server CPU per second | no stream | 50 idle streams of a 10 000-event run |"
echo "|---|---|---|"
echo "| ms of CPU per s | $none | $with |"
