#!/usr/bin/env bash
# A whole lesson on weston's headless compositor, for a look at the client on
# Wayland: through Xwayland ("x": DISPLAY set beside WAYLAND_DISPLAY, as a
# GNOME or KDE Wayland session has it) or with Qt's Wayland plugin ("wayland":
# no DISPLAY). The pupil's part is played through the accessibility bus
# (AT-SPI), which works the same on both: sign-in with the remembered
# account, the first lesson, the
# pushed question, the pen's answer, the pen leaving (the banner), submitting
# (the box), the link dropped by the simulator and joined again. A screenshot of each step goes
# to SHOTS: of the main window's X window with ImageMagick's import on
# Xwayland, of weston's screen with weston-screenshooter (weston runs with
# --debug for it) on Wayland.
# Usage: weston_lesson.sh BUILD_DIR SHOTS [x|wayland]
set -euo pipefail
if [ -z "${LUMO_A11Y_SESSION:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "weston_lesson: dbus-run-session is missing (scripts/install-deps installs it)" >&2; exit 1; }
  LUMO_A11Y_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi
build=$(cd "${1:?usage: weston_lesson.sh BUILD_DIR SHOTS [x|wayland]}" && pwd)
shots=${2:?usage: weston_lesson.sh BUILD_DIR SHOTS [x|wayland]}
mode=${3:-wayland}
bin="$build/bin"
root=$(cd "$(dirname "$0")/../.." && pwd)
run_name=weston_lesson
source "$root/scripts/run_common.sh"
run_need weston dbus-send
py=/usr/bin/python3
launcher=/usr/libexec/at-spi-bus-launcher
source "$root/tests/e2e/lesson_on_x.sh"
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)

# The pupil's hands: one AT-SPI action or text per call.
drive() { "$py" "$root/tests/e2e/weston_drive.py" "$@" || { run_wait_hint >&2; return 1; }; }

# Weston, headless, with its X server for X clients.
socket="lumo-$$"
# Pixman draws the screen: the headless back-end's default draws nothing, and
# the screenshooter then waits for ever.
weston --backend=headless-backend.so --use-pixman --xwayland --socket="$socket" --idle-time=0 --width=1280 --height=800 \
  --debug >"$work/weston.log" 2>&1 &
run_track $!
wait_for '[ -S "$XDG_RUNTIME_DIR/$socket" ] && grep -q "xserver listening on display" "$work/weston.log"' 30
export WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland
x_display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -n1)
if [ "$mode" = x ]; then
  export DISPLAY="$x_display"
else
  unset DISPLAY
fi

"$launcher" --launch-immediately >"$work/at-spi.log" 2>&1 &
run_track $!
wait_for 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true' 30
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

step=0
shoot() {
  step=$((step + 1))
  local out
  out=$(printf '%s/%s-%02d-%s.png' "$shots" "$mode" "$step" "$1")
  if [ "$mode" = x ]; then
    DISPLAY="$x_display" /usr/bin/import -window "$(DISPLAY="$x_display" xdotool search --name '^Lumo答题本$' | head -n1)" "$out"
  else
    # The screenshooter writes wayland-screenshot-<time>.png in its folder.
    (cd "$work" && rm -f wayland-screenshot-*.png && timeout 20 weston-screenshooter)
    mv "$work"/wayland-screenshot-*.png "$out"
  fi
  echo "weston_lesson: $out"
}

lesson_start_services
# The account remembered from an earlier sign-in (the password's MD5 digest):
# the pupil only presses "登录".
mkdir -p "$APPDATA/lumo/Student/Configure"
printf '%s\n' '<?xml version="1.0" encoding="utf-8"?>' \
  '<lumo><login remember="1" name="13800000000" pwd="e10adc3949ba59abbe56e057f20f883e"/><updater version="4"/></lumo>' \
  >"$APPDATA/lumo/Student/Configure/cfg.xml"
"$bin/student" >"$work/student.out" 2>&1 &
run_track $!

drive press "push button" "登录"
drive press "push button" "进入课堂" 60
wait_for 'client_log_has "socket 登录成功"' 30
classroom 'push 7 <p>1 + 1 = ?</p>'
wait_for 'client_log_has "收到主观题"' 30
drive wait "label" '1 \+ 1 = \?'
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points $answer_points,'" 60
shoot question
# The pen goes: the banner over the question's side, the question below it.
kill "$pen_pid"
wait_for 'client_log_has "数码笔断开"' 30
drive wait alert "数码笔已断开"
shoot banner
# The press returns only when the box's own loop has ended: in the background.
drive press "push button" "提交" &
run_track $!
drive wait dialog "答案已提交" 5
shoot submitted
wait_for 'client_log_has "提示框关闭"' 30
# The simulator drops the link: the client joins the lesson again by itself.
classroom drop
wait_for 'pupil_has "logins 2,"' 30
shoot rejoined
echo "weston_lesson: $mode: $(pupil_status)"
grep -c "Setting cursor position" "$work/student.out" | sed 's/^/weston_lesson: cursor warnings: /' || true
