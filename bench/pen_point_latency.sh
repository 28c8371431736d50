#!/usr/bin/env bash
# Runs bench/pen_point_latency on both platforms in one go: offscreen, then on
# a real X server (Xvfb, with Mesa's software OpenGL as on a laptop without a
# usable GPU driver), and prints each run's p50/p99 and the client's CPU per point.
# Usage: bench/pen_point_latency.sh [build folder] [points]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
points=${2:-2000}
# The old form had a display number second: a lone number there is taken as points only with three arguments.
[ $# -ge 3 ] && points=$3
run_name=pen_point_latency
source "$root/scripts/run_common.sh"
run_need Xvfb xdpyinfo python3
flock /tmp/lumo-build.lock cmake --build "$build" --target pen_point_latency >/dev/null
tool="$build/bin/pen_point_latency"

echo "== offscreen"
QT_QPA_PLATFORM=offscreen "$tool" "$points" 2>/dev/null | grep -E "^(pen point|client CPU|  [^*])"

run_work_folder
run_xvfb
echo "== xcb on Xvfb $DISPLAY (software OpenGL)"
QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$tool" "$points" 2>/dev/null \
  | grep -E "^(pen point|client CPU|  [^*])"
