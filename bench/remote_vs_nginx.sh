#!/usr/bin/env bash
# The phone server against nginx, same certificate, same number of workers, in the same run:
#   GET /api/me with a paired device's token (the server checks the token against 20 stored
#   digests and reads the agent defaults) against nginx serving the same bytes as a file, with
#   h2load over HTTP/2 (16 clients x 10 streams) and wrk over HTTP/1.1 (16 connections), and new
#   TLS handshakes per second (openssl s_time -new).
# Runs in a network namespace of its own (unshare -n, needs root) with 100.64.0.1 on its
# loopback, so the server may listen on a tailnet address.
#
# Usage: bench/remote_vs_nginx.sh [seconds per run, default 8] [workers, default 1]
# Needs: scripts/build, nginx, wrk, h2load (nghttp2-client), openssl, curl.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then exec unshare -n "$0" --inside "$@"; fi
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
"$server" 100.64.0.1 47821 "$work/cert.pem" "$work/key.pem" "$workers" "$work/data" > "$work/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/server.out" 2>/dev/null && break; sleep 0.05; done
token="$(awk '/ready/{print $2}' "$work/server.out")"
curl -sk -H "Authorization: Bearer $token" https://100.64.0.1:47821/api/me > "$work/root/api/me"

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
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 100.64.0.1:47822 ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/root;
    default_type application/json;
    add_header Cache-Control no-store;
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
