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
run_need dbus-send
# pyatspi comes with Debian's own Python, whatever python3 is first on PATH.
py=/usr/bin/python3
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] && "$py" -c 'import pyatspi' 2>/dev/null ||
  { echo "a11y_tree: at-spi2-core or python3-pyatspi is missing (scripts/install-deps installs them)" >&2; exit 1; }
source "$root/tests/e2e/lesson_on_x.sh"

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
tree() { "$py" "$root/tests/e2e/a11y_tree.py" "$@"; }

lesson_start_display

# The accessibility bus, as a desktop session starts it.
"$launcher" --launch-immediately >"$work/at-spi.log" 2>&1 &
run_track $!
wait_for 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true' 30

lesson_start_services
lesson_start_client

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

classroom 'push 7 <p>1 + 1 = ?</p>'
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
