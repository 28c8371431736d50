# Sourced by the end-to-end scripts that play a lesson with the real client on
# a virtual display under a window manager (keyboard_lesson.sh, a11y_tree.sh),
# after scripts/run_common.sh and with $bin and $root set. Makes the work
# folder and the client's private folders, and gives:
#   lesson_start_display    Xvfb and openbox
#   lesson_start_services   the classroom simulator (commands on fd 3) and the
#                           pen service, whose answer ($answer_points points)
#                           is written on SIGUSR1 to $pen_pid
#   lesson_start_client     the client
#   classroom COMMAND, client_log_has TEXT, pupil_status, pupil_has REGEX, window_id TITLE,
#   active_is TITLE, keys KEY... (to whatever has the focus)
run_need Xvfb openbox xdotool xprop python3
# Say which step failed, inside the functions below too: a failing command
# alone ends the script quietly.
set -E
trap 'echo "$run_name: failed at ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND" >&2' ERR
run_work_folder
run_wait_hint() {
  echo "the client's output and log, and the simulator's:"
  tail -n 10 "$work/student.out" 2>/dev/null || true
  tail -n 20 "$work"/appdata/lumo/Student/log/*INFO* 2>/dev/null || true
  tail -n 20 "$work/classroom_sim.log" 2>/dev/null || true
}
run_on_exit 'exec 3>&- 2>/dev/null'

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
mkdir -p "$APPDATA"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
client_log_dir="$APPDATA/lumo/Student/log"

# A command to the classroom simulator. One that has ended is reported: a
# write to its pipe would end this script by SIGPIPE, without a word.
classroom() {
  kill -0 "$sim_pid" 2>/dev/null || { echo "$run_name: the classroom simulator has ended" >&2; run_wait_hint >&2; return 1; }
  echo "$*" >&3
}
client_log_has() { cat "$client_log_dir"/*INFO* 2>/dev/null | grep -qF -- "$1"; }
# The simulator's last line on the pupil, after asking it for one.
pupil_status() {
  local before
  before=$(grep -c "^pupil 1024:" "$work/classroom_sim.log" || true)
  classroom status
  wait_for '[ "$(grep -c "^pupil 1024:" "$work/classroom_sim.log" || true)" -gt "$before" ]' 5 || true
  grep "^pupil 1024:" "$work/classroom_sim.log" | tail -n 1
}
pupil_has() { pupil_status | grep -qE -- "$1"; }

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

wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
lesson_start_display() {
  run_xvfb
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  run_track $wm_pid
  # A window manager that ends first (it did when the X server was resetting
  # under it: run_xvfb now starts one that does not) is reported at once.
  if ! wait_for 'wm_ready || ! kill -0 "$wm_pid"' 60 || ! wm_ready; then
    echo "$run_name: openbox did not take the display; its output:" >&2
    cat "$work/openbox.log" >&2
    return 1
  fi
}

lesson_start_services() {
  export LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=$(free_port) LUMO_CLASSROOM_PORT=$(free_port)
  export LUMO_PEN_SOCKET="$work/pen.sock"
  mkfifo "$work/control"
  "$bin/classroom_sim" --host 127.0.0.1 --web-port "$LUMO_WEB_PORT" --classroom-port "$LUMO_CLASSROOM_PORT" \
    --scenario "$root/tools/classroom_sim/scenario/default.json" <"$work/control" >"$work/classroom_sim.log" 2>&1 &
  sim_pid=$!
  run_track $sim_pid
  exec 3>"$work/control"
  "$bin/pen_sim" --write "1+1=2" --line 3 --save "$work/answer.strokes" >/dev/null
  answer_points=$(grep -cE '^[0-9]+ ' "$work/answer.strokes")
  "$bin/pen_sim" --socket "$LUMO_PEN_SOCKET" --replay "$work/answer.strokes" --on-signal >"$work/pen_sim.log" 2>&1 &
  pen_pid=$!
  run_track $pen_pid
  wait_for '[ -S "$LUMO_PEN_SOCKET" ]' 20
  wait_for 'python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $LUMO_WEB_PORT), 0.2)"' 20
}

lesson_start_client() {
  "$bin/student" >"$work/student.out" 2>&1 &
  run_track $!
}
