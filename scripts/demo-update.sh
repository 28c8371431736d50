# Sourced by scripts/demo: the update half of the demo. The client runs from an
# installation of its own in the work folder, and the simulator offers version
# 6: this build's update program and a package made from that installation
# with its version marker changed. On closing, the client hands over to the
# update program, which installs the package into the same installation.
# Uses from scripts/demo: root, build, bin, work, APPDATA, wait_for, and in
# autopilot window_id, window_origin, click_at and shoot.

# Installs the build into "$work/install" and makes the served files and the
# scenario. Sets: app (the programs' folder), scenario, sim_files.
demo_update_prepare() {
  local prefix="$work/install"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; echo "demo: cmake --install failed" >&2; return 1; }
  app="$prefix/lib/lumo"
  echo 5 >"$app/VERSION"

  sim_files="$work/files"
  mkdir -p "$sim_files"
  cp "$root/tools/classroom_sim/files/avatar.png" "$sim_files/"
  cp "$bin/updater" "$sim_files/updater"
  # The package: the installation as it is, with version 6 in its marker.
  python3 - "$app" "$sim_files/student-6.zip" <<'PY'
import os, sys, zipfile
app, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, names in os.walk(app):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            arc = os.path.relpath(path, app)
            if arc == "VERSION":
                info = zipfile.ZipInfo(arc, date_time=(2026, 12, 1, 8, 0, 0))
                info.create_system = 3
                info.external_attr = 0o644 << 16
                z.writestr(info, "6\n", zipfile.ZIP_DEFLATED)
            else:
                z.write(path, arc)
PY
  # The update window's pictures of what is new.
  local font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/bin/convert -size 328x328 gradient:'#FFE7B0-#FFF6E6' -font "$font" -pointsize 30 -fill '#4E342C' \
    -gravity center -annotate 0 '新版本 6.0\n书写更流畅' "$sim_files/new1.png"
  /usr/bin/convert -size 328x328 gradient:'#DDF0E2-#FFF6E6' -font "$font" -pointsize 30 -fill '#4E342C' \
    -gravity center -annotate 0 '题目显示更清晰\n提交更快' "$sim_files/new2.png"

  scenario="$work/scenario.json"
  python3 - "$root/tools/classroom_sim/scenario/default.json" "$scenario" "$sim_files" <<'PY'
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))
s["_about"] = "The demo: the default pupil and lessons, a question pushed after the login, and an update to version 6."
s["files"] = sys.argv[3]
s["version"] = {
    "lastversion": "6", "versionname": "6.0",
    "downloadurl": "{base}/files/student-6.zip", "checksum": "{md5:student-6.zip}",
    "updaterversion": "5", "updaterdownloadurl": "{base}/files/updater", "updaterchecksum": "{md5:updater}",
    "discription": [{"pic": "{base}/files/new1.png"}, {"pic": "{base}/files/new2.png"}],
}
# The teacher pushes a question a few seconds after the pupil entered the lesson.
s["classroom"] = {"loginResponse": 0,
                  "onLogin": [{"afterMs": 4000, "do": "push 1 <p>计算：1 + 1 = ?</p><p>请在右边的纸上写出答案。</p>"}]}
json.dump(s, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
}

# The pids of running processes whose executable is $1.
pids_of_program() {
  local exe=$1 p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$exe" ] && echo "${p#/proc/}"
  done
  return 0
}

# Ends what the demo's installation still runs (the update program runs in a
# session of its own, out of reach of the client's process group).
demo_update_cleanup() {
  [ -n "${app:-}" ] || return 0
  local p
  for p in $(pids_of_program "$app/updater") $(pids_of_program "$app/student"); do
    kill "$p" 2>/dev/null || true
  done
}

# After the client closed: the update program's window, a click on its update
# button (autopilot) or the pupil's own, then the installed version.
demo_update_finish() {
  local updater_log="$APPDATA/lumo/Student/log"
  wait_for '[ -n "$(pids_of_program "$app/updater")" ]' 20 \
    || { echo "demo: the client did not hand over to the update program" >&2; return 1; }
  echo "demo: the client handed over to $app/updater"
  if [ -n "${autopilot:-}" ]; then
    wait_for '[ -n "$(window_id 应用升级)" ]' 30
    local win
    win=$(window_id 应用升级)
    wait_for '[ "$(cat "$updater_log"/updater.*INFO* 2>/dev/null | grep -c 文件下载成功)" -ge 2 ]' 30
    shoot "$win" update-offer "the update program offers version 6"
    # The update button, at 210,448 in the 420 x 560 window (scaled with it).
    window_origin "$win"
    click_in 210 448 420 560
    wait_for 'cat "$updater_log"/updater.*INFO* 2>/dev/null | grep -q 解压成功' 120 \
      || { echo "demo: the update program did not install the package" >&2; return 1; }
    shoot "$win" update-done "version 6 installed"
  else
    echo "demo: click 立即更新 in the update window to install version 6"
  fi
  wait_for '[ -z "$(pids_of_program "$app/updater")" ]' 600
  if [ "$(cat "$app/VERSION" 2>/dev/null)" = 6 ]; then
    echo "demo: the update program installed version 6 into $app"
  else
    echo "demo: the installation in $app is still version $(cat "$app/VERSION" 2>/dev/null)" >&2
    return 1
  fi
}
