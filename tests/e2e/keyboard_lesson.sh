#!/usr/bin/env bash
# A whole lesson by keyboard alone: sign in, enter the lesson, submit the
# pen's answer to the pushed question, log out. Every key goes through the X
# server (XTest, by xdotool) to whichever window has the focus, as a real
# keyboard's keys do, on a virtual display with a window manager (openbox).
# What counts is what the classroom simulator recorded.
# Usage: keyboard_lesson.sh BUILD_DIR [SCREENSHOT_DIR]
set -euo pipefail
build=$(cd "${1:?usage: keyboard_lesson.sh BUILD_DIR [SCREENSHOT_DIR]}" && pwd)
bin="$build/bin"
root=$(cd "$(dirname "$0")/../.." && pwd)
shots=${2:-}
run_name=keyboard_lesson
source "$root/scripts/run_common.sh"
run_need Xvfb openbox xdotool xprop python3
run_work_folder
run_wait_hint() {
  echo "the client's log and the simulator's:"
  tail -n 20 "$work"/appdata/lumo/Student/log/*INFO* 2>/dev/null || true
  tail -n 20 "$work/classroom_sim.log" 2>/dev/null || true
}
run_on_exit 'exec 3>&- 2>/dev/null'

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
mkdir -p "$APPDATA"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
client_log_dir="$APPDATA/lumo/Student/log"

client_log_has() { cat "$client_log_dir"/*INFO* 2>/dev/null | grep -qF -- "$1"; }
# The simulator's last line on the pupil, after asking it for one.
pupil_status() {
  local before
  before=$(grep -c "^pupil 1024:" "$work/classroom_sim.log" || true)
  echo status >&3
  wait_for '[ "$(grep -c "^pupil 1024:" "$work/classroom_sim.log" || true)" -gt "$before" ]' 5 || true
  grep "^pupil 1024:" "$work/classroom_sim.log" | tail -n 1
}
pupil_has() { pupil_status | grep -qE -- "$1"; }

# The display and its window manager.
run_xvfb
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
run_track $wm_pid
# A window manager that has not taken the display in 20 s is shown and started once more.
if ! wait_for wm_ready 20; then
  echo "$run_name: openbox's output:" >&2
  cat "$work/openbox.log" >&2
  kill "$wm_pid" 2>/dev/null || true
  openbox --sm-disable >"$work/openbox-2.log" 2>&1 &
  run_track $!
  wait_for wm_ready 60
fi

# The simulator and the pen, which writes its answer when told.
export LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=$(free_port) LUMO_CLASSROOM_PORT=$(free_port)
export LUMO_PEN_SOCKET="$work/pen.sock"
mkfifo "$work/control"
"$bin/classroom_sim" --host 127.0.0.1 --web-port "$LUMO_WEB_PORT" --classroom-port "$LUMO_CLASSROOM_PORT" \
  --scenario "$root/tools/classroom_sim/scenario/default.json" <"$work/control" >"$work/classroom_sim.log" 2>&1 &
run_track $!
exec 3>"$work/control"
"$bin/pen_sim" --write "1+1=2" --line 3 --save "$work/answer.strokes" >/dev/null
answer_points=$(grep -cE '^[0-9]+ ' "$work/answer.strokes")
"$bin/pen_sim" --socket "$LUMO_PEN_SOCKET" --replay "$work/answer.strokes" --on-signal >"$work/pen_sim.log" 2>&1 &
pen_pid=$!
run_track $pen_pid
wait_for '[ -S "$LUMO_PEN_SOCKET" ]' 20
wait_for 'python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $LUMO_WEB_PORT), 0.2)"' 20

"$bin/student" >"$work/student.out" 2>&1 &
run_track $!

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$(window_id "$1")" ]; }
# Keys to whatever has the focus: nothing aims them at a window.
keys() {
  local k
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    sleep 0.15
  done
}
step=0
shoot() {
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  sleep 0.5
  step=$((step + 1))
  /usr/bin/import -window root "$(printf '%s/%02d-%s.png' "$shots" "$step" "$1")"
}

# Sign in: the phone box has the focus when the window opens.
wait_for '[ -n "$(window_id 登录)" ] && active_is 登录' 30
xdotool type --delay 40 13800000000
keys Tab
xdotool type --delay 40 123456
shoot sign-in
keys Return

# The schedule: from the window's first control (the name), Tab goes by the
# popup's arrow, the window's two buttons and "刷新" to the first lesson.
wait_for '[ -n "$(window_id Lumo答题本)" ] && active_is Lumo答题本' 30
wait_for 'client_log_has "课程列表 "' 30
shoot schedule
keys Tab Tab Tab Tab Tab Return
wait_for 'client_log_has "socket 登录成功"' 30

# The teacher pushes a question: the main window keeps the focus (the
# floating buttons take none), the pen writes, and from the name Tab goes by
# the arrow, the window's buttons and "重写" to "提交"; Return presses it.
echo 'push 7 <p>1 + 1 = ?</p>' >&3
wait_for 'client_log_has "收到主观题"' 30
wait_for 'active_is Lumo答题本' 30
shoot question
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points $answer_points,'" 60
keys Tab Tab Tab Tab Tab Return
wait_for 'pupil_has "question ends [1-9]"' 30
shoot submitted
# The box closes by itself; the main window has the focus again.
wait_for '[ -z "$(window_id 答案已提交)" ]' 30
wait_for 'active_is Lumo答题本' 30

# Log out: the focus is on the name again; Tab reaches the popup's arrow,
# Return opens the popup with "退出登录" focused, Return presses it.
keys Tab Return
wait_for '[ -n "$(window_id 个人信息)" ] && active_is 个人信息' 30
shoot popup
keys Return
wait_for '[ -n "$(window_id 登录)" ] && active_is 登录' 30
shoot signed-out
wait_for 'pupil_has "logins 1, .*byes [1-9]"' 30
echo "keyboard_lesson: the whole lesson by keyboard: $(pupil_status)"
