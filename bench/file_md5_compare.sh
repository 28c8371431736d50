#!/usr/bin/env bash
# Compares file_md5 with `openssl md5` on the same 256 MiB file, in one run.
# Usage: bench/file_md5_compare.sh [build folder]   (builds md5_file first)
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target md5_file >/dev/null
tool="$build/bin/md5_file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/package.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # both runs start from the page cache

now() { date +%s%N; }
t0=$(now); ours=$("$tool" "$file" | awk '{print $1}'); t1=$(now)
ref=$(openssl md5 -r "$file" | awk '{print $1}'); t2=$(now)

[ "$ours" = "$ref" ] || { echo "digest mismatch: $ours vs $ref" >&2; exit 1; }
ours_ms=$(( (t1 - t0) / 1000000 )); ref_ms=$(( (t2 - t1) / 1000000 ))
echo "file_md5:   ${ours_ms} ms ($(( 256 * 1000 / (ours_ms > 0 ? ours_ms : 1) )) MiB/s)"
echo "openssl md5: ${ref_ms} ms ($(( 256 * 1000 / (ref_ms > 0 ? ref_ms : 1) )) MiB/s)"
awk -v a="$ours_ms" -v b="$ref_ms" 'BEGIN { printf "ratio (file_md5 time / openssl time): %.2f\n", a / (b > 0 ? b : 1) }'
