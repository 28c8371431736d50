# Sourced by scripts/demo: plays the pupil's part of the lesson with real
# clicks and typing (xdotool) on a virtual display of its own, with a
# screenshot of each step in $shots, then closes the client and lets the
# update program install the update.
# Uses from scripts/demo: app, bin, work, shots, pen_pid, client_pid, xvfb_pid,
# answer_points, fd 3 (the simulator's control pipe), wait_for, client_log_has,
# pupil_has, transcript, teacher_view_opened, teacher_view_picture, and
# demo_update_finish (scripts/demo-update.sh).

for tool in Xvfb xdotool /usr/bin/import; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps installs it)" >&2; return 1; }
done

# The virtual display: Xvfb picks a free number and tells it on fd 4.
# LUMO_DEMO_SCREEN picks another size (with QT_SCALE_FACTOR for a dense screen);
# LUMO_DEMO_DISPLAY a fixed display number instead of a free one.
if [ -n "${LUMO_DEMO_DISPLAY:-}" ]; then
  echo "$LUMO_DEMO_DISPLAY" >"$work/display"
  Xvfb ":$LUMO_DEMO_DISPLAY" -screen 0 "${LUMO_DEMO_SCREEN:-1280x800}x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for "[ -S /tmp/.X11-unix/X$LUMO_DEMO_DISPLAY ]" 10
else
  Xvfb -displayfd 4 -screen 0 "${LUMO_DEMO_SCREEN:-1280x800}x24" -nolisten tcp -noreset 4>"$work/display" >"$work/xvfb.log" 2>&1 &
fi
xvfb_pid=$!
wait_for '[ -s "$work/display" ]' 10
export DISPLAY=":$(cat "$work/display")"
echo "demo: virtual display $DISPLAY"

setsid "$app/student" >"$work/student.out" 2>&1 &
client_pid=$!

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
# Sets X, Y, WIDTH and HEIGHT to the window's place and size.
window_origin() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
}
click_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.2
  xdotool click 1
}
# Clicks the point ($1, $2) of a window whose skin is $3 x $4 wide and high, at the
# place and size window_origin last found (windows scale on small or dense screens).
click_in() {
  click_at $((X + $1 * WIDTH / $3)) $((Y + $2 * HEIGHT / $4))
}
step=0
# A screenshot of window $1's part of the screen (the whole screen's pixels,
# so the web view's window is in it too), once it has painted what it just
# switched to; $2 names the file, $3 says what it shows.
shoot() {
  sleep 0.8
  step=$((step + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$shots" "$step" "$2")
  window_origin "$1"
  /usr/bin/import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$file"
  echo "demo: step $step, $3: $file"
}

# Sign in: the account box, the password box, then the sign-in button.
wait_for '[ -n "$(window_id 登录)" ]' 30
login=$(window_id 登录)
window_origin "$login"
click_in 190 206 380 420
xdotool type --delay 40 13800000000
click_in 190 268 380 420
xdotool type --delay 40 123456
shoot "$login" sign-in "the pupil signs in"
window_origin "$login"
click_in 190 368 380 420

# The main window: the schedule comes once the pen has connected.
wait_for '[ -n "$(window_id Lumo答题本)" ]' 30
main=$(window_id Lumo答题本)
wait_for 'client_log_has "数码笔接入"' 30
wait_for 'client_log_has "课程列表 "' 20
shoot "$main" schedule "today's lessons"

# Enter the first lesson by clicking its card.
window_origin "$main"
click_in 480 175 960 680
wait_for 'client_log_has "socket 登录成功"' 30
shoot "$main" waiting "in class, waiting for the teacher"

# The teacher pushes a question a few seconds after the login (the scenario's onLogin).
wait_for 'client_log_has "收到主观题"' 30
shoot "$main" question "the teacher's question"

# The pupil writes the answer with the pen.
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points $answer_points,'" 60
shoot "$main" answer "the answer written with the pen"
if [ -z "$teacher_view_opened" ]; then
  step=$((step + 1))
  teacher_view_picture "$(printf '%s/%02d-teacher-view.png' "$shots" "$step")"
fi

# The pupil submits with the submit button over the pen paper (a child window
# of the main window, at 731,615 150x40 of the 960x680 skin).
window_origin "$main"
click_in 806 635 960 680
wait_for 'pupil_has "question ends 1,"' 20
shoot "$main" submitted "the answer submitted"

# The teacher collects the answers.
echo gather >&3
wait_for 'pupil_has "question ends 2,"' 20
wait_for 'client_log_has "提示框关闭"' 10 || true
shoot "$main" collected "the teacher collected the answers"

# The pupil's name opens the popup; a second click closes it.
window_origin "$main"
click_in 80 30 960 680
wait_for '[ -n "$(window_id 个人信息)" ]' 10
shoot "$main" popup "the pupil's popup"
window_origin "$main"
click_in 80 30 960 680
wait_for '[ -z "$(window_id 个人信息)" ]' 10

# The update: the package has arrived while the lesson ran.
wait_for 'client_log_has "下载更新包成功"' 60

# Close the client with its own close button: it says goodbye and hands over.
window_origin "$main"
click_in 940 20 960 680
wait_for '! kill -0 "$client_pid" 2>/dev/null' 20
wait "$client_pid" 2>/dev/null || true
client_pid=""
echo "demo: the client closed"
ok=1
transcript || ok=""
demo_update_finish || ok=""
[ -n "$ok" ]
