#!/usr/bin/env bash
# Runs bench/pen_point_latency on both platforms in one go: offscreen, then on
# a real X server (Xvfb, with Mesa's software OpenGL as on a laptop without a
# usable GPU driver), and prints each run's p50/p99 and the client's CPU per point.
# Usage: bench/pen_point_latency.sh [build folder] [X display number] [points]
set -euo pipefail
build=${1:-build}
display=${2:-99}
points=${3:-2000}
flock /tmp/lumo-build.lock cmake --build "$build" --target pen_point_latency >/dev/null
tool="$build/bin/pen_point_latency"
xvfb=
cleanup() { if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; fi; }
trap cleanup EXIT

echo "== offscreen"
QT_QPA_PLATFORM=offscreen "$tool" "$points" 2>/dev/null | grep -E "^(pen point|client CPU|  [^*])"

echo "== xcb on Xvfb :$display (software OpenGL)"
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
deadline=$((SECONDS + 20))
until DISPLAY=":$display" xdpyinfo >/dev/null 2>&1; do
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb :$display did not start (display in use?)" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "Xvfb :$display not up within 20 s" >&2; exit 1; }
  sleep 0.1
done
DISPLAY=":$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$tool" "$points" 2>/dev/null \
  | grep -E "^(pen point|client CPU|  [^*])"
