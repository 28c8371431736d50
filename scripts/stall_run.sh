#!/usr/bin/env bash
# The client for real on a virtual display, against the simulator behind a
# web service that stalls the sign-in and then answers it with HTTP 502:
# the login window must show that it waits, answer clicks and typing
# meanwhile, close at once, and put the 502 into words. Screenshots of both
# go to FOLDER.
#
#   bash scripts/stall_run.sh [BUILD] [FOLDER]
# (the display is a free one picked at run time; an old-style middle display
# number argument is ignored)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
folder=${2:-}
[ $# -ge 3 ] && folder=$3
shots=$(mkdir -p "${folder:-$build/stall-screenshots}" && cd "${folder:-$build/stall-screenshots}" && pwd)
bin="$build/bin"
run_name=stall_run
source "$root/scripts/run_common.sh"
run_need Xvfb xdotool /usr/bin/import python3
run_work_folder
run_xvfb

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
mkdir -p "$APPDATA" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
sim_port=$(free_port)
"$bin/classroom_sim" --host 127.0.0.1 --web-port "$sim_port" --classroom-port "$(free_port)" \
  < /dev/null > "$work/sim.log" 2>&1 &
run_track $!
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $sim_port), 0.2)'"

export LUMO_WEB_HOST=127.0.0.1 LUMO_PEN_SOCKET="$work/pen.sock"
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
window_origin() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
click_at() { xdotool mousemove "$1" "$2"; sleep 0.2; xdotool click 1; }
shoot() {
  sleep 0.8
  window_origin "$1"
  /usr/bin/import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$2"
  echo "stall_run: $2"
}

# One run of the client with the proxy in the given mode; signs in.
start_client() {
  proxy_port=$(free_port)
  python3 "$root/scripts/stalling_proxy.py" --listen "$proxy_port" --to "$sim_port" "$@" \
    > "$work/proxy.log" 2>&1 &
  proxy_pid=$!
  run_track "$proxy_pid"
  wait_for "grep -q listening '$work/proxy.log'"
  LUMO_WEB_PORT=$proxy_port "$bin/student" > "$work/student.out" 2>&1 &
  client_pid=$!
  run_track "$client_pid"
  wait_for '[ -n "$(window_id 登录)" ]' 30
  login=$(window_id 登录)
  window_origin "$login"
  click_at $((X + 190)) $((Y + 206))
  xdotool type --delay 30 13800000000
  click_at $((X + 190)) $((Y + 268))
  xdotool type --delay 30 123456
  click_at $((X + 190)) $((Y + 368))
}

# 1. The sign-in gets no answer: the window says that it waits and still
#    takes the pupil's typing; closing it ends the client at once.
start_client --stall /account/login
wait_for "grep -q 'stalling /account/login' '$work/proxy.log'"
click_at $((X + 190)) $((Y + 268))
xdotool key BackSpace
xdotool type --delay 30 7
shoot "$login" login-window-waiting.png
window_origin "$login"
xdotool mousemove $((X + 356)) $((Y + 20))
sleep 0.2
closed_at=$(date +%s%N)
xdotool click 1
for i in $(seq 1 250); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.02; done
echo "stall_run: the client ended $(( ($(date +%s%N) - closed_at) / 1000000 )) ms after the close click"
! kill -0 "$client_pid" 2>/dev/null
kill "$proxy_pid" 2>/dev/null || true

# 2. The sign-in is answered with a gateway's error page: said in words.
start_client --fail /account/login 502
wait_for "grep -q 'POST /account/login' '$work/proxy.log'"
shoot "$login" login-window-http-502.png
kill "$client_pid" 2>/dev/null || true
