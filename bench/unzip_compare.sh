#!/usr/bin/env bash
# Compares the update program's unpack with Info-ZIP `unzip` on one package of
# 2,000 files and 100 MB (half compressible text, half random bytes), in one run.
# Usage: bench/unzip_compare.sh [build folder]   (builds unzip_package first)
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target unzip_package >/dev/null
tool="$build/bin/unzip_package"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package="$work/package.zip"
python3 - "$package" <<'PY'
import os, random, sys, zipfile
random.seed(14)
words = [b"lesson", b"pupil", b"answer", b"pen", b"stroke", b"page", b"question", b"teacher", b"class", b"\xe7\xad\x94\xe9\xa2\x98"]
total, files = 100 * 1024 * 1024, 2000
size = total // files
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    # The programs an installation must keep runnable.
    for program in ("student", "updater"):
        info = zipfile.ZipInfo(program, date_time=(2025, 4, 11, 13, 33, 20))
        info.external_attr = 0o755 << 16
        info.create_system = 3
        z.writestr(info, b"#!/bin/sh\n")
    for i in range(files):
        name = "app/%02d/%02d/file%04d.%s" % (i % 16, i % 7, i, "bin" if i % 2 else "txt")
        if i % 2:
            data = os.urandom(size)
        else:
            data = b" ".join(random.choice(words) for _ in range(size // 6))[:size]
        info = zipfile.ZipInfo(name, date_time=(2025, 4, 11, 13, 33, 20))
        info.external_attr = 0o644 << 16
        info.create_system = 3
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
PY
cat "$package" >/dev/null  # both start from the page cache

now() { date +%s%N; }
best_ours=0; best_ref=0; best_extract=0
for round in 1 2 3; do
  # Each run starts with no dirty pages left by the one before.
  rm -rf "$work/ours" "$work/ref" "$work/extract"; sync
  t0=$(now); "$tool" "$package" "$work/ours"; t1=$(now); sync
  t2=$(now); unzip -q -o "$package" -d "$work/ref"; t3=$(now); sync
  t4=$(now); "$tool" --extract "$package" "$work/extract"; t5=$(now)
  ours=$(( (t1 - t0) / 1000000 )); ref=$(( (t3 - t2) / 1000000 )); extract=$(( (t5 - t4) / 1000000 ))
  if [ $best_ours -eq 0 ] || [ $ours -lt $best_ours ]; then best_ours=$ours; fi
  if [ $best_ref -eq 0 ] || [ $ref -lt $best_ref ]; then best_ref=$ref; fi
  if [ $best_extract -eq 0 ] || [ $extract -lt $best_extract ]; then best_extract=$extract; fi
done
diff -r "$work/ours" "$work/ref" >/dev/null || { echo "unpacked trees differ" >&2; exit 1; }
echo "package: $(du -m "$package" | cut -f1) MB compressed, 2000 files, 100 MB unpacked (best of 3)"
echo "staged install (unpack + move): ${best_ours} ms"
echo "unpacker alone:                 ${best_extract} ms"
echo "unzip -q -o:                    ${best_ref} ms"
awk -v a="$best_ours" -v b="$best_ref" 'BEGIN { printf "ratio (staged install time / unzip time): %.2f\n", a / (b > 0 ? b : 1) }'
