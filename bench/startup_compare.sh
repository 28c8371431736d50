#!/usr/bin/env bash
# Start-up of the client against a minimal Qt Widgets window, in one run on a
# real X server (Xvfb): time from start to the first mapped window (the X
# server's MapNotify), in pairs alternating which goes first, and resident
# memory at that moment and one second later. The client starts on an empty
# data folder, so its first window is the login window.
# Usage: bench/startup_compare.sh [build folder] [X display number] [pairs]
set -euo pipefail
build=${1:-build}
display=${2:-99}
pairs=${3:-7}
flock /tmp/lumo-build.lock cmake --build "$build" --target student map_timer minimal_qt_window >/dev/null
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
deadline=$((SECONDS + 20))
until DISPLAY=":$display" xdpyinfo >/dev/null 2>&1; do
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb :$display did not start (display in use?)" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "Xvfb :$display not up within 20 s" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
# The client on a data folder of its own, with no service to reach.
mkdir -p "$work/appdata" "$work/run"
chmod 700 "$work/run"
export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/run" LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=9

client() { "$bin/map_timer" "$bin/student"; }
minimal() { "$bin/map_timer" "$bin/minimal_qt_window"; }
# One of each first, not counted: both then start from warm caches.
client >/dev/null; minimal >/dev/null
rows=()
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then c=$(client); m=$(minimal); else m=$(minimal); c=$(client); fi
  rows+=("$c $m")
done
printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
rows = [[float(v) for v in line.split()] for line in sys.stdin if line.strip()]
med = lambda i: statistics.median(r[i] for r in rows)
ratio = statistics.median(r[0] / r[3] for r in rows)
print(f"client (login window): mapped after {med(0):.0f} ms (median of {len(rows)}), RSS {med(1) / 1024:.0f} MB at map, {med(2) / 1024:.0f} MB a second later")
print(f"minimal Qt window:     mapped after {med(3):.0f} ms, RSS {med(4) / 1024:.0f} MB at map, {med(5) / 1024:.0f} MB a second later")
print(f"median ratio of the pairs (client / minimal): {ratio:.2f}  (goals: within 2x, RSS <= 80 MB)")'
