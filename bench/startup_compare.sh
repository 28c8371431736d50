#!/usr/bin/env bash
# Start-up of the client against a minimal Qt Widgets window, in one run on a
# real X server (Xvfb): time from start to the first mapped window (the X
# server's MapNotify), in pairs alternating which goes first, and resident
# memory at that moment and one second later. The client starts on an empty
# data folder, so its first window is the login window.
# Usage: bench/startup_compare.sh [build folder] [pairs]  (the display is picked free)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
pairs=${2:-7}
# The old form gave a display number second: with three arguments the third is the pairs.
[ $# -ge 3 ] && pairs=$3
run_name=startup_compare
source "$root/scripts/run_common.sh"
run_need Xvfb xdpyinfo python3
flock /tmp/lumo-build.lock cmake --build "$build" --target student map_timer minimal_qt_window >/dev/null
bin=$(cd "$build/bin" && pwd)
run_work_folder
run_xvfb
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
# The client on a data folder of its own, with no service to reach.
mkdir -p "$work/appdata" "$work/run"
chmod 700 "$work/run"
export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/run" LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=9

client() { "$bin/map_timer" "$bin/student" 2>/dev/null; }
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
ratios = sorted(r[0] / r[4] for r in rows)
ratio = statistics.median(ratios)
cpu_ratios = sorted(r[3] / r[7] for r in rows)
print(f"client (login window): mapped after {med(0):.0f} ms (median of {len(rows)}), CPU {med(3):.0f} ms, RSS {med(1) / 1024:.0f} MB at map, {med(2) / 1024:.0f} MB a second later")
print(f"minimal Qt window:     mapped after {med(4):.0f} ms, CPU {med(7):.0f} ms, RSS {med(5) / 1024:.0f} MB at map, {med(6) / 1024:.0f} MB a second later")
print(f"median ratio of the pairs (client / minimal): {ratio:.2f} (range {ratios[0]:.2f}-{ratios[-1]:.2f}), CPU {statistics.median(cpu_ratios):.2f} ({cpu_ratios[0]:.2f}-{cpu_ratios[-1]:.2f})  (goals: within 2x, RSS < 50 MB)")'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
