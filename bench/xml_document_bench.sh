#!/usr/bin/env bash
# Compares xml_document (load + parse + walk) with reference XML parsers on the
# same generated 10 MB document, in one run: xmllint --noout, and python3's
# xml.dom.minidom and xml.etree (each parsing and walking every element).
# Then load + parse + walk at 1, 10 and 100 times 100 kB, with the growth of
# the time against the size (goal: 100 times the size in at most 120 times
# the time). CPU times: on a shared machine the wall clock mostly measures waiting.
# Usage: bench/xml_document_bench.sh [build folder]   (builds xml_document_bench first)
set -euo pipefail
build=${1:-build}
# The build folder is shared: build under its lock.
flock /tmp/lumo-build.lock cmake --build "$build" --target xml_document_bench >/dev/null
tool="$build/bin/xml_document_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/archive.xml"
"$tool" --generate "$file"
cat "$file" >/dev/null  # every run starts from the page cache
bytes=$(stat -c %s "$file")
echo "document: $file, $bytes bytes"

rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%8.1f MB/s  (%.1f ms)", b / 1e6 / s, s * 1000 }'; }

# Ours: the benchmark's own timing of load + parse + walk (best of its repetitions).
json=$(LUMO_XML_BENCH_FILE="$file" "$tool" --benchmark_filter=bm_load_parse_walk \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null)
read -r ours_s ours_elements < <(python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
best = min(runs, key=lambda b: b["real_time"])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[best["time_unit"]]
print(best["real_time"] * scale, int(best["elements"]))' <<<"$json")
echo "xml_document (load+parse+walk): $(rate "$ours_s")  elements=$ours_elements"

# xmllint: best of 5 runs of the whole program.
if command -v xmllint >/dev/null; then
  best=""
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N); xmllint --noout "$file"; t1=$(date +%s%N)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')
    best=$(awk -v a="$s" -v b="${best:-$s}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "xmllint --noout:                $(rate "$best")"
else
  echo "xmllint --noout:                not installed (libxml2-utils)"
fi

# python3: parse and walk every element, reading the same attribute.
python3 - "$file" "$ours_elements" <<'EOF'
import sys, time, xml.dom.minidom, xml.etree.ElementTree as et
path, expected = sys.argv[1], int(sys.argv[2])
size = len(open(path, "rb").read())

def minidom_run():
    doc = xml.dom.minidom.parse(path)
    count = 0
    stack = [doc.documentElement]
    while stack:
        node = stack.pop()
        count += 1
        node.getAttribute("id")
        stack.extend(c for c in node.childNodes if c.nodeType == c.ELEMENT_NODE)
    return count

def etree_run():
    count = 0
    for element in et.parse(path).getroot().iter():
        count += 1
        element.get("id")
    return count

for name, run, reps in (("python3 xml.dom.minidom:       ", minidom_run, 2), ("python3 xml.etree:             ", etree_run, 5)):
    best = None
    for _ in range(reps):
        t0 = time.perf_counter()
        count = run()
        s = time.perf_counter() - t0
        best = s if best is None else min(best, s)
    note = "" if count == expected else f"  (elements {count}, expected {expected})"
    print(f"{name} {size / 1e6 / best:8.1f} MB/s  ({best * 1000:.1f} ms){note}")
EOF

# Growth with the size: median CPU time of load + parse + walk at each size.
json=$("$tool" --benchmark_filter=bm_load_parse_walk_scaled --benchmark_repetitions=5 \
  --benchmark_format=json 2>/dev/null)
python3 -c '
import json, statistics, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
by = {}
for b in runs:
    by.setdefault(int(b["run_name"].split("/")[-1]), []).append(b["cpu_time"] * scale[b["time_unit"]])
base = statistics.median(by[1])
for factor in sorted(by):
    t = statistics.median(by[factor])
    print(f"load+parse+walk at {factor:3d} x 100 kB: {t * 1000:9.2f} ms CPU  ({t / base:6.1f} x the time of 1 x)")
print("goal: 100 x the size in at most 120 x the time")' <<<"$json"
