#!/usr/bin/env bash
# What a screen reader finds in the client, window by window: the real
# AT-SPI tree (read by a11y_tree.py) at sign-in with an error shown, on the
# schedule, on the question page and with the "答案已提交" box, while the
# lesson is driven by keys sent through the X server as keyboard_lesson.sh
# does. Runs in a D-Bus session of its own with its own accessibility bus.
# Usage: a11y_tree.sh BUILD_DIR
set -euo pipefail
if [ -z "${LUMO_A11Y_SESSION:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "a11y_tree: dbus-run-session is missing (scripts/install-deps installs it)" >&2; exit 1; }
  LUMO_A11Y_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
build=$(cd "${1:?usage: a11y_tree.sh BUILD_DIR}" && pwd)
bin="$build/bin"
root=$(cd "$(dirname "$0")/../.." && pwd)
run_name=a11y_tree
source "$root/scripts/run_common.sh"
run_need Xvfb openbox xdotool xprop python3 dbus-send
# pyatspi comes with Debian's own Python, whatever python3 is first on PATH.
py=/usr/bin/python3
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] && "$py" -c 'import pyatspi' 2>/dev/null ||
  { echo "a11y_tree: at-spi2-core or python3-pyatspi is missing (scripts/install-deps installs them)" >&2; exit 1; }
run_work_folder
run_wait_hint() {
  echo "the client's log and the simulator's:"
  tail -n 20 "$work"/appdata/lumo/Student/log/*INFO* 2>/dev/null || true
  tail -n 20 "$work/classroom_sim.log" 2>/dev/null || true
}
run_on_exit 'exec 3>&- 2>/dev/null'
# Say which step failed: a failing command alone ends the script quietly.
trap 'echo "a11y_tree: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
mkdir -p "$APPDATA"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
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
tree() { "$py" "$root/tests/e2e/a11y_tree.py" "$@"; }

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

# The accessibility bus, as a desktop session starts it.
"$launcher" --launch-immediately >"$work/at-spi.log" 2>&1 &
run_track $!
wait_for 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true' 30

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
keys() {
  local k
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    sleep 0.15
  done
}

# Sign-in with the password left out: the error line is an alert.
wait_for '[ -n "$(window_id 登录)" ] && active_is 登录' 30
xdotool type --delay 40 13800000000
keys Return
tree login-error
keys Tab
xdotool type --delay 40 123456
keys Return

wait_for '[ -n "$(window_id Lumo答题本)" ] && active_is Lumo答题本' 30
wait_for 'client_log_has "课程列表 "' 30
tree schedule
keys Tab Tab Tab Tab Tab Return
wait_for 'client_log_has "socket 登录成功"' 30

echo 'push 7 <p>1 + 1 = ?</p>' >&3
wait_for 'client_log_has "收到主观题"' 30
wait_for 'active_is Lumo答题本' 30
tree question
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points $answer_points,'" 60
keys Tab Tab Tab Tab Tab Return
tree submitted 5
wait_for 'pupil_has "question ends [1-9]"' 30

# The pen goes: the banner's notice is read, as an alert, in the main window.
kill "$pen_pid" 2>/dev/null || true
tree pen-gone
echo "a11y_tree: every window's tree as expected"
