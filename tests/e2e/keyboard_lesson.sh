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
source "$root/tests/e2e/lesson_on_x.sh"

lesson_start_display
# The simulator and the pen, which writes its answer when told.
lesson_start_services
lesson_start_client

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
classroom 'push 7 <p>1 + 1 = ?</p>'
wait_for 'client_log_has "收到主观题"' 30
wait_for 'active_is Lumo答题本' 30
shoot question
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points $answer_points,'" 60
keys Tab Tab Tab Tab Tab Return
wait_for 'pupil_has "question ends [1-9]"' 30
shoot submitted
# The box (a child window of the main window, so no window of its own on the
# display) closes by itself; the main window still has the focus.
wait_for 'client_log_has "提示框关闭"' 30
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
