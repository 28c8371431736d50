# Sourced by scripts/demo --autopilot, after the simulators are up: runs the
# client on a virtual display of its own and drives it with real clicks.
# Uses from scripts/demo: bin, work, shots, sim_pid, pen_pid, client_pid, fd 3
# (the simulator's control pipe) and the LUMO_* variables.

for tool in Xvfb xdotool /usr/bin/import; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

# A private application-data folder, so the client's log can be watched.
export APPDATA="$work/appdata"
mkdir -p "$APPDATA"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
client_log_dir="$APPDATA/lumo/Student/log"

# Waits up to $2 seconds (default 20) for the command $1 to succeed.
wait_for() {
  local what=$1 limit=${2:-20} i
  for i in $(seq 1 $((limit * 10))); do
    if eval "$what" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $what; the client's last log lines:" >&2
  tail -n 15 "$client_log_dir"/*INFO* >&2 2>/dev/null || true
  return 1
}

client_log_has() { cat "$client_log_dir"/*INFO* 2>/dev/null | grep -qF -- "$1"; }
sim_log_has() { grep -qF -- "$1" "$work/classroom_sim.log"; }

# The virtual display: Xvfb picks a free number and tells it on fd 4.
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for '[ -s "$work/display" ]' 10
export DISPLAY=":$(cat "$work/display")"
echo "demo: virtual display $DISPLAY"

setsid "$app/student" >"$work/student.out" 2>&1 &
client_pid=$!

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
# Sets X and Y to the window's top-left corner.
window_origin() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
}
click_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.2
  xdotool click 1
}
# Lets the window finish painting the page it just switched to.
settle() { sleep 0.8; }
shoot() {
  settle
  /usr/bin/import -window "$1" "$shots/$2"
  echo "demo: screenshot $shots/$2"
}

# Sign in: the account box, the password box, then the sign-in button.
wait_for '[ -n "$(window_id 登录)" ]' 30
login=$(window_id 登录)
window_origin "$login"
click_at $((X + 190)) $((Y + 206))
xdotool type --delay 40 13800000000
click_at $((X + 190)) $((Y + 268))
xdotool type --delay 40 123456
click_at $((X + 190)) $((Y + 368))

# The main window: the schedule comes once the pen has connected.
wait_for '[ -n "$(window_id Lumo答题本)" ]' 30
main=$(window_id Lumo答题本)
wait_for 'client_log_has "数码笔接入"' 30
wait_for 'client_log_has "课程列表 "' 20
mkdir -p "$shots"
shoot "$main" main-schedule.png

# Enter the first lesson by clicking its card.
window_origin "$main"
echo "demo: main window at $X,$Y (${WIDTH}x${HEIGHT})"
click_at $((X + 480)) $((Y + 175))
wait_for 'client_log_has "socket 登录成功"' 30
shoot "$main" main-waiting.png

# Let a ping or two go out, then the simulator drops the link.
wait_for '{ echo status >&3; sleep 0.3; grep -qE "pings [1-9]" "$work/classroom_sim.log"; }' 20
echo drop >&3
wait_for 'client_log_has "登陆成功socket断开"' 20
shoot "$main" main-connection-problem.png

# The pen service goes away: the pen is no longer connected.
kill "$pen_pid" 2>/dev/null || true
wait "$pen_pid" 2>/dev/null || true
pen_pid=""
wait_for 'client_log_has "数码笔断开"' 20
shoot "$main" main-no-pen.png

# What the simulator saw.
ok=1
for line in "web: POST /lessons/getstunowlesson" "web: POST /cluster/getServer" "classroom: login uid 1024" ; do
  if sim_log_has "$line"; then echo "demo: simulator saw: $line"; else echo "demo: simulator did NOT see: $line" >&2; ok=""; fi
done
if grep -qE "pings [1-9]" "$work/classroom_sim.log"; then
  echo "demo: simulator saw: $(grep -oE "pupil 1024: logins [0-9]+, pings [0-9]+" "$work/classroom_sim.log" | tail -n1)"
else
  echo "demo: simulator did NOT see a ping" >&2
  ok=""
fi

# Close the client with its own close button.
window_origin "$main"
click_at $((X + 940)) $((Y + 20))
wait_for '! kill -0 "$client_pid" 2>/dev/null' 20
wait "$client_pid" 2>/dev/null || true
client_pid=""
echo "demo: the client closed"
demo_update_finish || ok=""
[ -n "$ok" ] || exit 1
