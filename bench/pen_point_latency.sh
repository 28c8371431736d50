#!/usr/bin/env bash
# Runs bench/pen_point_latency on both platforms in one go: offscreen, then on
# a real X server (Xvfb, with Mesa's software OpenGL as on a laptop without a
# usable GPU driver), and prints each run's p50/p99 and the client's CPU per point.
# Usage: bench/pen_point_latency.sh [options] [build folder] [points] [points a second]
#   --busy          one busy program (`yes`) runs beside the client all along
#   --pairs N       N runs on Xvfb only (no offscreen run), then the median and range
#   --against BIN   with --pairs: alternate with another build's pen_point_latency
#                   (run in turn, which goes first alternating), for a before/after
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
busy=0 pairs=0 against=""
while [ $# -gt 0 ]; do
  case $1 in
    --busy) busy=1; shift ;;
    --pairs) pairs=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
points=${2:-2000}
rate=${3:-200}
run_name=pen_point_latency
source "$root/scripts/run_common.sh"
run_need Xvfb xdpyinfo python3
flock /tmp/lumo-build.lock cmake --build "$build" --target pen_point_latency >/dev/null
tool="$build/bin/pen_point_latency"

if [ "$busy" = 1 ]; then
  yes >/dev/null &
  run_track $!
  echo "(one busy program beside it: yes, pid $!)"
fi

if [ "$pairs" = 0 ]; then
  echo "== offscreen"
  QT_QPA_PLATFORM=offscreen "$tool" "$points" "$rate" 2>/dev/null | grep -E "^(pen point|client CPU|  [^*])"
fi

run_work_folder
run_xvfb
if [ "$pairs" = 0 ]; then
  echo "== xcb on Xvfb $DISPLAY (software OpenGL)"
  QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$tool" "$points" "$rate" 2>/dev/null \
    | grep -E "^(pen point|client CPU|  [^*])"
  exit 0
fi

# One line per run: "<which> <cpu ms per point> <p99 ms>".
one() {
  QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 "$2" "$points" "$rate" 2>/dev/null | python3 -c '
import re, sys
cpu = p99 = None
for line in sys.stdin:
    m = re.search(r"p99 ([0-9.]+) ms", line)
    if m and line.startswith("pen point"): p99 = m.group(1)
    m = re.match(r"client CPU: ([0-9.]+) ms", line)
    if m: cpu = m.group(1)
print(sys.argv[1], cpu or "nan", p99 or "nan")' "$1"
}
echo "== $pairs runs on Xvfb $DISPLAY, $points points at $rate a second, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rows="$work/rows"
: >"$rows"
for ((i = 0; i < pairs; i++)); do
  if [ -z "$against" ]; then
    one this "$tool" | tee -a "$rows"
  elif ((i % 2 == 0)); then
    one this "$tool" | tee -a "$rows"; one other "$against" | tee -a "$rows"
  else
    one other "$against" | tee -a "$rows"; one this "$tool" | tee -a "$rows"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$rows" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
for who in ("this", "other"):
    mine = [(float(c), float(p)) for w, c, p in rows if w == who]
    if not mine: continue
    cpu = [c for c, _ in mine]; p99 = [p for _, p in mine]
    print(f"{who}: CPU per point median {statistics.median(cpu):.3f} ms ({min(cpu):.3f}-{max(cpu):.3f}), "
          f"p99 median {statistics.median(p99):.2f} ms ({min(p99):.2f}-{max(p99):.2f}), {len(mine)} runs")
pairs = list(zip([float(c) for w, c, _ in rows if w == "this"], [float(c) for w, c, _ in rows if w == "other"]))
if pairs:
    lower = sum(1 for a, b in pairs if a < b)
    print(f"this lower in {lower} of {len(pairs)} pairs; median ratio {statistics.median(a / b for a, b in pairs):.2f}")
EOF
