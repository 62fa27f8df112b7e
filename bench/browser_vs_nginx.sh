#!/usr/bin/env bash
# Browser mode's HTTP server against nginx, in the same run, with wrk (kept-alive connections):
#   - the script the program's own index page loads (its stored bundle), plain, with Brotli and
#     for a client that takes only gzip (nginx: the same bytes, the plain and both compressed
#     copies fetched from the program, with brotli_static and gzip_static);
#   - a small sync command, POST /bridge/invoke get_setting, against nginx answering the same
#     POST (the same wrk Lua script) with the same bytes, from 1, 8 and 64 clients.
# nginx runs on loopback with as many workers as the program has I/O threads, serving a copy of
# the same web/dist. Prints one table: requests per second of each and their ratio, and the CPU
# time each server spent per request (user and system, from /proc/PID/stat before and after each
# wrk run: every thread of the program, nginx's master and workers) and their ratio.
#
# Usage: bench/browser_vs_nginx.sh [seconds per run, default 10]
#   MV_BENCH_ROUNDS=n  runs each case n times, nginx and the program in turn (default 1)
#   MV_BENCH_ONLY=re   runs only the cases whose name matches the regular expression
# Needs: the built program (scripts/build), nginx, libnginx-mod-http-brotli-static, wrk, curl,
# python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/nginx_peer.sh"
. "$here/bench/browser_mode.sh"
seconds="${1:-10}"
rounds="${MV_BENCH_ROUNDS:-1}"
only="${MV_BENCH_ONLY:-}"
dist="$here/web/dist"
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
done
bench_needs "$program"
[ -f "$dist/index.html" ] || { echo "missing: $dist (scripts/build builds the front end)" >&2; exit 1; }
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
[ -f "$brotli_module" ] || { echo "missing: $brotli_module (libnginx-mod-http-brotli-static)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers may run as another user
nginx_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

threads=$(nproc)
((threads > 8)) && threads=8
((threads < 2)) && threads=2

# nginx: the same files, each script also as .br for brotli_static and .gz for gzip_static.
mkdir -p "$work/root" "$work/nginx"
cp -r "$dist/." "$work/root/"
printf '{"ok":true,"value":null}' > "$work/root/setting.json"
port_nginx=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The command's answer: nginx gives the bridge's bytes to the same POST the program gets.
nginx_loopback_conf "$work" "$port_nginx" "$threads" "$work/root" "load_module $brotli_module;" \
  "include /etc/nginx/mime.types; brotli_static on; gzip_static on;" \
  "location = /bridge/invoke { default_type application/json; return 200 '{\"ok\":true,\"value\":null}'; }" \
  > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

# The program in browser mode, with folders of its own.
browser_mode_start "$work" "$program"
for _ in $(seq 1 50); do
  fetch "http://127.0.0.1:$port_nginx/setting.json" >/dev/null 2>&1 && break
  sleep 0.1
done

cat > "$work/invoke.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"cmd":"get_setting","args":{"key":"bench_missing"}}'
wrk.headers["Content-Type"] = "application/json"
EOF

# A call the bridge answers itself (no such command): the server's own cost, without the
# command table's serial thread.
cat > "$work/unknown.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"cmd":"bench_unknown","args":{}}'
wrk.headers["Content-Type"] = "application/json"
EOF

# User and system time of the processes (every thread of each), in clock ticks: fields 14 and
# 15 of /proc/PID/stat, counted after the command's name, which may hold blanks.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
# nginx's master and its workers.
nginx_pids() { echo "$nginx_pid" $(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null); }
ticks_per_s=$(getconf CLK_TCK)

# One wrk run: sets m_rate (requests per second) and m_cpu (the server's CPU microseconds per
# request, from its /proc/PID/stat before and after the run). measure CLIENTS PIDS ARGS...
measure() {
  local clients=$1 pids=$2
  shift 2
  local t=$clients
  ((t > 4)) && t=4
  local before after out
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  out=$(wrk -t"$t" -c"$clients" -d"${seconds}s" "$@")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  m_rate=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  local requests
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  m_cpu=$(awk -v d=$((after - before)) -v n="$requests" -v hz="$ticks_per_s" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}')
}

auth=(-H "Authorization: Bearer $token")
# The bundle the program's own index page loads (not whatever web/dist holds now): its path, and
# its bytes as the program serves them, for nginx to serve beside it.
script_path=$(python3 -c '
import re, sys, urllib.request
req = urllib.request.Request(sys.argv[1], headers={"Authorization": "Bearer " + sys.argv[2]})
page = urllib.request.urlopen(req, timeout=5).read().decode()
srcs = [s for s in re.findall(r"<script[^>]*\ssrc=\"([^\"]+)\"", page) if s.startswith("/assets/")]
print(srcs[0] if srcs else "")' "http://127.0.0.1:$port_program/" "$token")
[ -n "$script_path" ] || { echo "the program's index page loads no /assets/ script" >&2; exit 1; }
mkdir -p "$(dirname "$work/root$script_path")"
curl -sSf -H "Authorization: Bearer $token" "http://127.0.0.1:$port_program$script_path" -o "$work/root$script_path"
# The compressed copies are the program's own stored ones, so both sides send the same bytes.
for coding in br gzip; do
  ext=$([ "$coding" = gzip ] && echo gz || echo br)
  got=$(curl -sSf -H "Authorization: Bearer $token" -H "Accept-Encoding: $coding" -D - -o "$work/root$script_path.$ext" \
    "http://127.0.0.1:$port_program$script_path" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
  [ "$got" = "$coding" ] || { echo "the program sent the script with Content-Encoding '$got' to a client taking $coding" >&2; exit 1; }
done
echo "script: $script_path, $(stat -c %s "$work/root$script_path") bytes, br $(stat -c %s "$work/root$script_path.br"), gzip $(stat -c %s "$work/root$script_path.gz")"
check=$(fetch "http://127.0.0.1:$port_program/bridge/invoke" "$token" '{"cmd":"get_setting","args":{"key":"bench_missing"}}')
[ "$check" = '{"ok":true,"value":null}' ] || { echo "the program answered: $check" >&2; exit 1; }

# Each case runs `rounds` times, nginx and then the program in each round, so both sides of a
# round see the same load; a row gives the median of each side and the median of the rounds'
# ratios, and with more than one round the lowest and highest ratio.
printf '%-56s %12s %12s %7s %9s %9s %7s %s\n' "case" "nginx req/s" "program" "ratio" "nginx µs" "ours µs" "CPU" \
  "$( ((rounds > 1)) && echo "ratio range")"
# compare NAME CLIENTS: nginx with the arguments in the array N, the program with those in P.
# "µs" is CPU time per request (user and system, all threads or workers); "CPU" is ours over
# nginx's.
compare() {
  local name=$1 clients=$2
  [[ -n "$only" && ! "$name" =~ $only ]] && return 0
  local ns=() ps=() rs=() nc=() pc=() r
  for ((r = 0; r < rounds; r++)); do
    measure "$clients" "$(nginx_pids)" "${N[@]}"
    ns+=("$m_rate")
    nc+=("$m_cpu")
    measure "$clients" "$program_pid" "${P[@]}"
    ps+=("$m_rate")
    pc+=("$m_cpu")
    rs+=("$(awk -v p="${ps[-1]}" -v n="${ns[-1]}" 'BEGIN {print p / n}')")
  done
  local range=""
  ((rounds > 1)) && range=$(printf '%.2f-%.2f' "$(printf '%s\n' "${rs[@]}" | sort -g | head -1)" "$(printf '%s\n' "${rs[@]}" | sort -g | tail -1)")
  local ncpu pcpu
  ncpu=$(median "${nc[@]}")
  pcpu=$(median "${pc[@]}")
  printf '%-56s %12.0f %12.0f %7.2f %9.1f %9.1f %7.2f %s\n' "$name" "$(median "${ns[@]}")" "$(median "${ps[@]}")" \
    "$(median "${rs[@]}")" "$ncpu" "$pcpu" "$(awk -v p="$pcpu" -v n="$ncpu" 'BEGIN {print (n > 0 ? p / n : 0)}')" "$range"
}
for clients in 1 8 64; do
  N=("http://127.0.0.1:$port_nginx$script_path")
  P=("${auth[@]}" "http://127.0.0.1:$port_program$script_path")
  compare "script ${script_path##*/} plain, $clients client(s)" "$clients"
  N=(-H "Accept-Encoding: br" "http://127.0.0.1:$port_nginx$script_path")
  P=(-H "Accept-Encoding: br" "${auth[@]}" "http://127.0.0.1:$port_program$script_path")
  compare "script ${script_path##*/} br, $clients client(s)" "$clients"
  N=(-H "Accept-Encoding: gzip" "http://127.0.0.1:$port_nginx$script_path")
  P=(-H "Accept-Encoding: gzip" "${auth[@]}" "http://127.0.0.1:$port_program$script_path")
  compare "script ${script_path##*/} gzip only, $clients client(s)" "$clients"
  N=(-s "$work/invoke.lua" "http://127.0.0.1:$port_nginx/bridge/invoke")
  P=(-s "$work/invoke.lua" "${auth[@]}" "http://127.0.0.1:$port_program/bridge/invoke")
  compare "get_setting (nginx: the same POST, same bytes), $clients client(s)" "$clients"
  P=(-s "$work/unknown.lua" "${auth[@]}" "http://127.0.0.1:$port_program/bridge/invoke")
  compare "unknown command (nginx: the same), $clients client(s)" "$clients"
done
