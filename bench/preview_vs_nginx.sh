#!/usr/bin/env bash
# The preview against its peers, in the same run:
#   - the static preview server against nginx on 1 KB, 100 KB and 10 MB files (wrk, kept-alive
#     connections, 64 of them: twice the server's 32 request permits, so requests wait their
#     turn), requests per second and the answers that were not 2xx;
#   - a cold screenshot (open the preview, capture with Chromium) against bare
#     `chromium --headless --screenshot` of the same page;
#   - the signature of a 5000-file folder against `find -printf '%s %T@'` over it.
# nginx runs with as many workers as the preview server has threads, `sendfile on`.
#
# Usage: bench/preview_vs_nginx.sh [seconds per wrk run, default 8]
#   MV_BENCH_PARTS="files shot signature" (the default) chooses the parts that run
#   MV_BENCH_ROUNDS=3 (the default): rounds per file, the servers taking turns to go first
#   MV_BENCH_CONNECTIONS=64 (the default): wrk's connections
# Needs: the built bench programs (scripts/build), nginx, wrk, chromium, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/nginx_peer.sh"
build="${MV_BUILD_DIR:-$here/build}"
program="$build/bench/mv_preview_bench"
seconds="${1:-8}"
parts="${MV_BENCH_PARTS:-files shot signature}"
connections="${MV_BENCH_CONNECTIONS:-64}"
for tool in nginx wrk chromium python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "missing: $program (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
nginx_pid=""
server_pid=""
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/root" "$work/nginx"
head -c 1024 /dev/urandom > "$work/root/small.bin"
head -c 102400 /dev/urandom > "$work/root/medium.bin"
head -c 10485760 /dev/urandom > "$work/root/large.bin"
printf '<!doctype html><body style="margin:0;background:#12ab34"><h1>bench</h1></body>' > "$work/root/index.html"
chmod -R a+rX "$work/root"

coproc SERVER { exec "$program" serve "$work/root"; }
server_pid=$SERVER_PID
read -r _ address threads <&"${SERVER[0]}"

port_nginx=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_loopback_conf "$work" "$port_nginx" "$threads" "$work/root" > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.5

rps() {  # url -> "requests/s non2xx"
  local out
  out=$(wrk -t 4 -c "$connections" -d "${seconds}s" "$1")
  local r n
  r=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  n=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  echo "${r:-0} ${n:-0}"
}

echo "threads: $threads, connections: $connections, load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ " $parts " == *" files "* ]]; then
# Each file is measured in $rounds rounds, the two servers taking turns to go first, so a change
# in the machine's load falls on both; the figures are the medians of the rounds.
rounds="${MV_BENCH_ROUNDS:-3}"
middle() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '| file | nginx req/s | preview req/s | ratio | non-2xx | rounds (nginx/preview) |\n|---|---|---|---|---|---|\n'
for f in small medium large; do
  n_all=()
  p_all=()
  bad=0
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      read -r n_rps n_bad < <(rps "http://127.0.0.1:$port_nginx/$f.bin")
      read -r p_rps p_bad < <(rps "${address}$f.bin")
    else
      read -r p_rps p_bad < <(rps "${address}$f.bin")
      read -r n_rps n_bad < <(rps "http://127.0.0.1:$port_nginx/$f.bin")
    fi
    n_all+=("$n_rps")
    p_all+=("$p_rps")
    bad=$((bad + n_bad + p_bad))
  done
  n_mid=$(middle "${n_all[@]}")
  p_mid=$(middle "${p_all[@]}")
  ratio=$(python3 -c "print(f'{$p_mid/$n_mid:.2f}')")
  each=$(paste -d/ <(printf '%s\n' "${n_all[@]}") <(printf '%s\n' "${p_all[@]}") | paste -sd' ')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$f" "$n_mid" "$p_mid" "$ratio" "$bad" "$each"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# Cold screenshot against bare Chromium (median of 5 each).
if [[ " $parts " == *" shot "* ]]; then
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
bare=()
ours=()
for i in 1 2 3 4 5; do
  profile="$(mktemp -d)"
  t0=$(date +%s%N)
  chromium --headless=new "${sandbox[@]}" --user-data-dir="$profile" --window-size=1280,800 \
    --screenshot="$work/bare.png" "http://127.0.0.1:$port_nginx/index.html" >/dev/null 2>&1
  t1=$(date +%s%N)
  rm -rf "$profile"
  bare+=($(((t1 - t0) / 1000000)))
  ours+=($("$program" shot "$work/root" "$work/ours.png"))
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
b=$(median "${bare[@]}")
o=$(median "${ours[@]}")
printf '\n| capture | bare chromium ms | preview_screenshot ms | ratio |\n|---|---|---|---|\n'
printf '| cold, median of 5 | %s | %s | %s |\n' "$b" "$o" "$(python3 -c "print(f'{$o/$b:.2f}')")"
fi

# The signature of 5000 files against find.
if [[ " $parts " == *" signature "* ]]; then
mkdir -p "$work/many"
for d in $(seq 1 50); do
  mkdir -p "$work/many/d$d"
  for f in $(seq 1 100); do : > "$work/many/d$d/f$f"; done
done
sig=$("$program" signature "$work/many" 50 | awk '{print $1}')
t0=$(date +%s%N)
for i in $(seq 1 50); do find "$work/many" -printf '%s %T@\n' > /dev/null; done
t1=$(date +%s%N)
fnd=$(python3 -c "print(f'{($t1-$t0)/50/1e6:.2f}')")
printf '\n| 5000 files | find -printf ms | signature ms | ratio |\n|---|---|---|---|\n'
printf '| mean of 50 | %s | %.2f | %s |\n' "$fnd" "$sig" "$(python3 -c "print(f'{$sig/$fnd:.2f}')")"
fi
