#!/usr/bin/env bash
# Compares the update program's unpack with Info-ZIP `unzip` and libarchive's
# `bsdtar` on one package of 2,000 files and 100 MB (half compressible text,
# half random bytes), in one run: wall time and CPU time (user + system) of
# each, median of the rounds, the tools taking turns within every round.
# The staged install also makes what it wrote durable (fsync or syncfs); the others
# leave their files to the kernel's write-back.
# With --writer, each run has a dirty-page writer beside it (dd writing 1 GB
# into the page cache), to show whether a tool waits for other programs' data.
# Usage: bench/unzip_compare.sh [--writer] [--rounds N] [build folder]
#        (builds unzip_package first; scripts/install-deps installs unzip and bsdtar)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
writer=0
rounds=3
build=$root/build
while [ $# -gt 0 ]; do
  case $1 in
    --writer) writer=1 ;;
    --rounds) rounds=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
run_name=unzip_compare
source "$root/scripts/run_common.sh"
run_need unzip bsdtar python3 dd
nice cmake --build "$build" --target unzip_package >/dev/null
tool="$build/bin/unzip_package"
run_work_folder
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
cat "$package" >/dev/null  # every run starts from the page cache

# Runs each command in turn, `rounds` times, and prints the medians.
python3 - "$work" "$rounds" "$writer" "$tool" "$package" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
work, rounds, writer, tool, package = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4], sys.argv[5]
runs = [
    ("staged install (unpack, flush, move)", "ours", [tool, package, "{dir}"]),
    ("unpacker alone, no flush", "extract", [tool, "--extract", package, "{dir}"]),
    ("unzip -q -o", "unzip", ["unzip", "-q", "-o", package, "-d", "{dir}"]),
    ("bsdtar -xf", "bsdtar", ["bsdtar", "-xf", package, "-C", "{dir}"]),
]
times = {key: [] for _, key, _ in runs}
for _ in range(rounds):
    for _, key, command in runs:
        folder = os.path.join(work, key)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        # Each run starts with no dirty pages left by the one before.
        os.sync()
        dd = None
        if writer:
            dd = subprocess.Popen(["dd", "if=/dev/zero", "of=" + os.path.join(work, "dirty"), "bs=1M", "count=1024"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # the writer is well under way
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        subprocess.run([part.replace("{dir}", folder) for part in command], check=True)
        wall = time.monotonic() - start
        # Only waited-for children count: the tool, not the writer still running.
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        times[key].append((wall, cpu))
        if dd:
            dd.wait()
            os.remove(os.path.join(work, "dirty"))
# The trees must match (bsdtar and unzip set the same modes and times).
if subprocess.run(["diff", "-r", os.path.join(work, "ours"), os.path.join(work, "unzip")],
                  stdout=subprocess.DEVNULL).returncode != 0:
    sys.exit("unpacked trees differ")
load = open("/proc/loadavg").read().split()[0]
print("package: %d MB compressed, 2,000 files, 100 MB unpacked; median of %d rounds; load average %s%s"
      % (os.path.getsize(package) // 2**20, rounds, load, "; a 1-GB dd writer beside each run" if writer else ""))
base = statistics.median(w for w, _ in times["unzip"])
for label, key, _ in runs:
    wall = statistics.median(w for w, _ in times[key])
    cpu = statistics.median(c for _, c in times[key])
    print("%-38s %6.0f ms wall %6.0f ms CPU   wall %.2fx unzip's" % (label + ":", wall * 1000, cpu * 1000, wall / base))
PY
