#!/usr/bin/env bash
# The visualizer's spectrum as the page subscribes to it (`sysaudio_start` over the bridge of a
# browser-mode program, the frames read by a separate client from the page's event stream for
# 5 s) against `parec --latency-msec=21` of the same monitor to /dev/null run by the client, in
# the same run, rounds interleaved: frames a second the client received, and CPU a second of the
# program (every thread, from /proc) against parec's (bench/spectrum_peer.py does the timing).
# The sound server is one of the script's own, as BM_SpectrumFrames starts it: pulseaudio with
# one null sink at 48 kHz as the default output, on a socket under the temporary folder.
#
# Usage: bench/spectrum_vs_parec.sh
#   MV_BENCH_ROUNDS=n  rounds (default 3)
# Needs: the built program (scripts/build), pulseaudio and parec, python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
rounds="${MV_BENCH_ROUNDS:-3}"
bench_needs "$program"
for t in pulseaudio parec; do command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }; done

work="$(mktemp -d)"
program_pid=""
pulse_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pulse"
# A name on the session bus only one server may hold: this one stays off it.
env -u DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH="$work/pulse" HOME="$work/pulse" \
  setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=bench rate=48000" > /dev/null 2>&1 &
pulse_pid=$!
for _ in $(seq 500); do [ -S "$work/pulse/native" ] && break; sleep 0.01; done
[ -S "$work/pulse/native" ] || { echo "pulseaudio did not start" >&2; exit 1; }
export PULSE_SERVER="unix:$work/pulse/native"
browser_mode_start "$work" "$program"
python3 "$here/bench/spectrum_peer.py" "$port_program" "$token" "$program_pid" "$rounds"
