#!/usr/bin/env bash
# Runs bench/question_burst on a real X server (Xvfb on a free display): the
# simulator pushes 3,000 questions at the main window, which must answer
# within 100 ms throughout, show the last question within 1 s of the burst's
# end and close within 1 s. Prints the three figures. With "offscreen" last,
# it runs on Qt's offscreen platform instead.
# Usage: bench/question_burst.sh [build folder] [questions] [xcb|offscreen]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
questions=${2:-3000}
platform=${3:-xcb}
run_name=question_burst
source "$root/scripts/run_common.sh"
run_need Xvfb xdpyinfo python3
nice cmake --build "$build" --target question_burst pen_sim >/dev/null
run_work_folder
if [ "$platform" = xcb ]; then run_xvfb; fi
# pen_sim is found beside the bench.
LUMO_BIN_DIR="$build/bin" QT_QPA_PLATFORM=$platform LIBGL_ALWAYS_SOFTWARE=1 "$build/bin/question_burst" "$questions" \
  >"$work/out" 2>&1 || { tail -n 30 "$work/out" >&2; exit 1; }
grep -E "^(question burst|  [a-z])" "$work/out"
