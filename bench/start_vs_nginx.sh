#!/usr/bin/env bash
# Browser mode's start (exec to the ready line) and idle memory (PSS) against nginx's start to a
# listening port and its idle memory with one worker, rounds interleaved in one run
# (bench/start_peer.py does the timing). The machine's load is printed with the figures.
#
# Usage: bench/start_vs_nginx.sh
#   MV_BENCH_ROUNDS=n  rounds (default 11)
# Needs: the built program (scripts/build), nginx, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/nginx_peer.sh"
build="${MV_BUILD_DIR:-$here/build}"
program="${MORROWVANE_BIN:-$build/src/startup/morrowvane}"
rounds="${MV_BENCH_ROUNDS:-11}"
command -v nginx >/dev/null || { echo "missing: nginx (scripts/setup installs it)" >&2; exit 1; }
[ -x "$program" ] || { echo "missing: $program (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"  # nginx's worker may run as another user
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/nginx" "$work/root" "$work/home" "$work/data" "$work/config"
echo ok > "$work/root/index.html"
port_nginx=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_loopback_conf "$work" "$port_nginx" 1 "$work/root" > "$work/nginx/nginx.conf"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
python3 "$here/bench/start_peer.py" "$program" "$work" "$work/nginx/nginx.conf" "$port_nginx" "$rounds"
