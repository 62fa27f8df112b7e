#!/usr/bin/env bash
# The native window's memory against a bare WebKitGTK window, in the same run: the PSS of the
# whole process tree (the program with its web and network processes; python3 with its own)
# once the page has settled. The bare window is python3-gi with WebKit2 4.1 at the program's
# window size, loading the same front end from a browser-mode program of its own (that server
# is not counted). Each round starts the program's window, then the bare one, each with fresh
# folders; the figures are the medians of the rounds, each round's figure the median of a few
# samples one second apart. The bare window's process tree is counted from python3 down.
#
# Usage: scripts/with-test-session bench/window_vs_webkit.sh [settle seconds, default 12]
#   MV_BENCH_ROUNDS=n  rounds (default 3)
# Needs: the built program with its window module (scripts/build), a display (the test
# session's Xvfb), python3-gi and gir1.2-webkit2-4.1.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/bench/browser_mode.sh"
settle="${1:-12}"
rounds="${MV_BENCH_ROUNDS:-3}"
bench_needs "$program"
[ -n "${DISPLAY:-}" ] || { echo "no display: run it under scripts/with-test-session" >&2; exit 1; }
# Debian's python3, which python3-gi belongs to (not another python3 first on the PATH).
gi_python=/usr/bin/python3
"$gi_python" -c 'import gi; gi.require_version("WebKit2", "4.1")' 2>/dev/null ||
  { echo "missing: python3-gi with gir1.2-webkit2-4.1" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Folders of its own for one start of the program: NAME.
folders() {
  mkdir -p "$work/$1/home" "$work/$1/data" "$work/$1/config" "$work/$1/runtime"
  chmod 700 "$work/$1/runtime"
  echo "HOME=$work/$1/home XDG_DATA_HOME=$work/$1/data XDG_CONFIG_HOME=$work/$1/config XDG_RUNTIME_DIR=$work/$1/runtime"
}

# PSS in MiB of a process and all its descendants, the median of five samples a second apart.
tree_pss() {
  python3 - "$1" <<'PY'
import os, sys, time
root = int(sys.argv[1])
def tree():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out
def pss(p):
    try:
        with open(f"/proc/{p}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
samples = []
for _ in range(5):
    samples.append(sum(pss(p) for p in tree()) / 1024)
    time.sleep(1)
samples.sort()
print(f"{samples[2]:.1f} {len(tree())}")
PY
}

# The bare window: a GTK window at the program's size holding one web view of the URL.
peer_script='
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
w = Gtk.Window()
w.set_default_size(1360, 880)
v = WebKit2.WebView()
w.add(v)
w.connect("destroy", Gtk.main_quit)
v.load_uri(sys.argv[1])
w.show_all()
Gtk.main()
'

# The browser-mode program the bare window loads the front end from.
env $(folders server) MORROWVANE_NO_BROWSER=1 "$program" --serve --port 0 > "$work/server.out" 2> "$work/server.err" &
pids+=($!)
address=$(ready_address "$work/server.out" "$work/server.err")

# measure NAME COMMAND...: starts it, lets it settle, prints "PSS PROCESSES", stops it.
measure() {
  local name=$1
  shift
  env $(folders "$name") "$@" > "$work/$name.out" 2> "$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "$name ended early:" >&2; tail -5 "$work/$name.err" >&2; exit 1; }
  tree_pss "$pid"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 1
}
ours=() peer=() ratios=()
for ((r = 0; r < rounds; r++)); do
  read -r o on < <(measure "window$r" "$program")
  read -r p pn < <(measure "peer$r" "$gi_python" -c "$peer_script" "$address")
  ours+=("$o")
  peer+=("$p")
  ratios+=("$(awk -v o="$o" -v p="$p" 'BEGIN {print o / p}')")
  echo "round $((r + 1)): program ${o} MiB ($on processes), bare WebKitGTK ${p} MiB ($pn processes)"
done
printf '%-40s %10s %10s %7s\n' "case" "WebKitGTK" "program" "ratio"
printf '%-40s %10.1f %10.1f %7.2f\n' "window PSS (MiB), load $(cut -d' ' -f1 /proc/loadavg)" \
  "$(median "${peer[@]}")" "$(median "${ours[@]}")" "$(median "${ratios[@]}")"
