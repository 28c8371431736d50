#!/usr/bin/env bash
# Compares file_md5 with `openssl md5` on the same 256 MiB file, in one run:
# several pairs of whole-program runs from the page cache, alternating which
# goes first; prints each tool's median time and the median of the pairs' ratios.
# Usage: bench/file_md5_compare.sh [build folder] [pairs]   (builds md5_file first)
set -euo pipefail
build=${1:-build}
pairs=${2:-9}
flock /tmp/lumo-build.lock cmake --build "$build" --target md5_file >/dev/null
tool="$build/bin/md5_file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/package.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # every run starts from the page cache

ours=$("$tool" "$file" | awk '{print $1}')
ref=$(openssl md5 -r "$file" | awk '{print $1}')
[ "$ours" = "$ref" ] || { echo "digest mismatch: $ours vs $ref" >&2; exit 1; }

now() { date +%s%N; }
run_ours() { local t0; t0=$(now); "$tool" "$file" >/dev/null; echo $(( $(now) - t0 )); }
run_ref() { local t0; t0=$(now); openssl md5 -r "$file" >/dev/null; echo $(( $(now) - t0 )); }
results=()
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then a=$(run_ours); b=$(run_ref); else b=$(run_ref); a=$(run_ours); fi
  results+=("$a $b")
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
pairs = [tuple(int(v) for v in line.split()) for line in sys.stdin if line.strip()]
ours = statistics.median(a for a, _ in pairs) / 1e6
ref = statistics.median(b for _, b in pairs) / 1e6
ratio = statistics.median(a / b for a, b in pairs)
print(f"file_md5 (md5_file): median {ours:.0f} ms ({256 * 1000 / ours:.0f} MiB/s)")
print(f"openssl md5:         median {ref:.0f} ms ({256 * 1000 / ref:.0f} MiB/s)")
print(f"median ratio of {len(pairs)} pairs (file_md5 time / openssl time): {ratio:.2f}  (goal <= 1.00)")'
