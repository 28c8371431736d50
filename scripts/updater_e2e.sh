#!/usr/bin/env bash
# Runs the real `updater -i<record>` on a virtual display against a package
# served by classroom_sim, clicks the update button with xdotool, checks the
# installation, and keeps screenshots of the start, failure, progress and
# success pages. The first click finds no package yet (the failure page with its
# reason); the package then arrives and "重试" installs it.
# Usage: scripts/updater_e2e.sh [build folder] [screenshot folder]
# (the display is a free one picked at run time; an old-style middle display
# number argument is ignored)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shots=${2:-}
[ $# -ge 3 ] && shots=$3
here=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target updater classroom_sim lumo_skin >/dev/null

run_name=updater_e2e
source "$here/scripts/run_common.sh"
run_need Xvfb xdotool python3
run_work_folder
fail() {
  echo "updater_e2e: $*" >&2
  tail -5 "$APPDATA"/lumo/Student/log/updater.*INFO* >&2 2>/dev/null || true
  exit 1
}

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/run" HOME="$work"
mkdir -p "$APPDATA/lumo/Student/update" "$XDG_RUNTIME_DIR" "$work/files"
chmod 700 "$XDG_RUNTIME_DIR"

# The installation: this build's updater and skin, an old client that is running.
install="$work/install"
mkdir -p "$install"
cp "$build/bin/updater" "$install/"
cp -r "$build/bin/skin" "$install/skin"
cp /bin/sleep "$install/student"
echo "1.0.0" >"$install/version.txt"
echo "the pupil's own file" >"$install/notes.txt"
"$install/student" 600 &
client=$!
run_track "$client"

# The package (big enough that the progress page is seen) and two pictures.
python3 - "$work/files/student-6.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    def add(name, data, mode=0o644):
        info = zipfile.ZipInfo(name, date_time=(2025, 4, 11, 13, 33, 20))
        info.create_system = 3
        info.external_attr = mode << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
    add("student", b"#!/bin/sh\necho 'new client 2.6.0'\n", 0o755)
    add("version.txt", b"2.6.0\n")
    # Many small entries keep the unpack on screen for a while.
    for i in range(12000):
        add("data/pages/%02d/page%05d.bin" % (i % 40, i), os.urandom(2048))
PY
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
/usr/bin/convert -size 328x328 gradient:'#FFE7B0-#FFF6E6' -font "$font" -pointsize 30 -fill '#4E342C' \
  -gravity center -annotate 0 '新版本 2.6.0\n书写更流畅' "$work/files/pic1.png"
/usr/bin/convert -size 328x328 gradient:'#DDF0E2-#FFF6E6' -font "$font" -pointsize 30 -fill '#4E342C' \
  -gravity center -annotate 0 '题目显示更清晰\n提交更快' "$work/files/pic2.png"

python3 - "$here/tools/classroom_sim/scenario/default.json" "$work/scenario.json" "$work/files" <<'PY'
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))
s["files"] = sys.argv[3]
s["version"].update({"versionname": "2.6.0", "checksum": "{md5:student-6.zip}",
                     "downloadurl": "{base}/files/student-6.zip",
                     "discription": [{"pic": "{base}/files/pic1.png"}, {"pic": "{base}/files/pic2.png"}]})
json.dump(s, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
PY
"$build/bin/classroom_sim" --web-port 0 --classroom-port 0 --scenario "$work/scenario.json" --quiet \
  >"$work/sim.out" 2>&1 </dev/null &
run_track "$!"
wait_for 'grep -q "web service on" "$work/sim.out"' 20 || fail "classroom_sim did not start"
base=$(sed -n 's/^classroom_sim: web service on //p' "$work/sim.out")

# What the client does before it starts the updater: ask for the version
# record and download the package into the update folder.
# The default scenario's pupil: 13800000000 with the digest of 123456.
account='{"password":"e10adc3949ba59abbe56e057f20f883e","phoneNo":"13800000000"}'
record=$(curl -sf -X POST -H 'Content-Type: application/json' -d "$account" "$base/cluster/getVersion")
echo "$record" | grep -q '"checksum"' || fail "no version record: $record"

run_xvfb 1024x768x24

QT_QPA_PLATFORM=xcb "$install/updater" "-i$record" &
updater=$!
run_track "$updater"
log() { cat "$APPDATA"/lumo/Student/log/updater.*INFO* 2>/dev/null; }
wait_for '[ -n "$(xdotool search --name "应用升级" 2>/dev/null | head -1)" ]' 30 || fail "no update window"
window=$(xdotool search --name "应用升级" | head -1)
wait_for '[ "$(log | grep -c 文件下载成功)" -ge 2 ]' 30 || fail "pictures did not arrive"
shot() { [ -z "$shots" ] || import -window "$window" "$shots/$1"; }
# The strip shows its first page as soon as the page exists; one repaint later it is on screen.
xdotool windowactivate --sync "$window" 2>/dev/null || true
shot updater-start.png

# A real click on the update button (at 210,448 in the 420 x 560 window):
# the package is not there yet, so the failure page says why.
xdotool mousemove --window "$window" 210 448 click 1
wait_for 'log | grep -q "校验失败，解压中断"' 30 || fail "no failure without a package"
# The failure page's label is set before its page shows; one repaint later it is on screen.
xdotool windowactivate --sync "$window" 2>/dev/null || true
shot updater-failure.png
curl -sf -o "$APPDATA/lumo/Student/update/student-6.zip" "$base/files/student-6.zip"
# "重试" sits at 210,532 on the failure page.
xdotool mousemove --window "$window" 210 532 click 1
wait_for 'log | grep -q "解压进程"' 30 || fail "the unpack did not start"
# A third of the entries written to the staging folder: the bar is well under way.
wait_for '[ "$(find "$install"/.update-staging-* -type f 2>/dev/null | wc -l)" -ge 4000 ]' 60 || true
shot updater-progress.png
wait_for 'log | grep -q "解压成功"' 120 || fail "the unpack did not succeed: $(log | tail -3)"
wait_for '[ "$(cat "$install/version.txt")" = "2.6.0" ]' 10 || fail "version.txt not replaced"
shot updater-success.png
wait_for '! kill -0 "$updater" 2>/dev/null' 20 || fail "the window did not close itself"
wait "$updater" || fail "updater exit code $?"
! kill -0 "$client" 2>/dev/null || fail "the old client still runs"

[ -x "$install/student" ] || fail "the new client is not executable"
[ "$("$install/student")" = "new client 2.6.0" ] || fail "the client was not replaced"
[ "$(cat "$install/notes.txt")" = "the pupil's own file" ] || fail "a file outside the package changed"
[ "$(find "$install/data/pages" -type f | wc -l)" = 12000 ] || fail "pages missing"
ls -A "$install" | grep -q '^\.update-' && fail "staging left behind"
echo "updater_e2e: installed 2.6.0 from $base through a click on the update button"
