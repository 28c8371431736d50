#!/usr/bin/env bash
# The client for real on a virtual display while the classroom link and the
# pen drop out in class: the pupil signs in and enters the lesson, the teacher
# pushes a question, the pen writes the answer and the simulator drops the
# link halfway through. The client must rejoin by itself, the question and
# the answer must stay on screen, and the teacher's card must hold every point once
# in the order written. Then the pen is unplugged: the pupil stays in the
# lesson under the pen's banner, and when the pen is back the banner goes and
# the writing goes on. Then the teacher pushes the question again: the answer
# is sent again and nothing is cleared. Last the server takes nothing for 62 s:
# the connection page shows after 60 s, and "重新连接" brings the question back.
# Screenshots of each step go to FOLDER.
#
#   bash scripts/drop_run.sh [BUILD] [FOLDER]
# (the display is a free one picked at run time; an old-style middle display
# number argument is ignored)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
folder=${2:-}
[ $# -ge 3 ] && folder=$3
shots=$(mkdir -p "${folder:-$build/drop-screenshots}" && cd "${folder:-$build/drop-screenshots}" && pwd)
bin="$build/bin"
run_name=drop_run
source "$root/scripts/run_common.sh"
run_need Xvfb xdotool /usr/bin/import python3
run_work_folder
# The simulator's pipe closes before the processes end.
run_on_exit 'exec 3>&- 2>/dev/null'
run_wait_hint() {
  echo "the client's last log lines:"
  tail -n 15 "$APPDATA"/lumo/Student/log/*.INFO.[0-9]* 2>/dev/null || true
}
run_xvfb

export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8
mkdir -p "$APPDATA" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export LUMO_WEB_HOST=127.0.0.1 LUMO_WEB_PORT=$(free_port) LUMO_CLASSROOM_PORT=$(free_port)
export LUMO_PEN_SOCKET="$work/pen.sock"
client_log_has() { cat "$APPDATA"/lumo/Student/log/*.INFO.[0-9]* 2>/dev/null | grep -qF -- "$1"; }
client_log_count() { cat "$APPDATA"/lumo/Student/log/*.INFO.[0-9]* 2>/dev/null | grep -cF -- "$1" || true; }
# The question's buttons and the banner are child windows of the main window
# (no windows of their own on the display): the client's log says when they
# show and go.
buttons_up() { [ "$(client_log_count 答题按钮显示)" -gt "$(client_log_count 答题按钮关闭)" ]; }
banner_up() {
  cat "$APPDATA"/lumo/Student/log/*.INFO.[0-9]* 2>/dev/null | grep -oE '提示条(: |关闭)' | tail -n1 | grep -q ': '
}

# The simulator takes its commands from a pipe.
control="$work/sim-control"
mkfifo "$control"
"$bin/classroom_sim" --host 127.0.0.1 --web-port "$LUMO_WEB_PORT" --classroom-port "$LUMO_CLASSROOM_PORT" \
  < "$control" > "$work/sim.log" 2>&1 &
run_track $!
exec 3>"$control"
wait_for "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", $LUMO_WEB_PORT), 0.2)'"
# The teacher's card of the pupil equals FILE ("x y" lines in drawing order).
card_is() { python3 "$root/tests/e2e/teacher_card.py" "$LUMO_WEB_PORT" 1024 > "$work/card" 2>/dev/null && cmp -s "$1" "$work/card"; }
sim_points() { pupil_status | sed -nE 's/.*pen points ([0-9]+),.*/\1/p'; }
# The simulator's latest status line of the pupil, asked for afresh.
pupil_status() {
  local before
  before=$(grep -c "^pupil 1024:" "$work/sim.log" || true)
  echo status >&3
  for _ in $(seq 1 30); do
    [ "$(grep -c "^pupil 1024:" "$work/sim.log" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep "^pupil 1024:" "$work/sim.log" | tail -n 1
}
pupil_has() { pupil_status | grep -qE -- "$1"; }

# The answer: two lines of handwriting, some twenty seconds of writing.
"$bin/pen_sim" --write "12+30=42" --line 3 --save "$work/answer.strokes"
"$bin/pen_sim" --write "答：42" --line 5 --save "$work/answer2.strokes"
grep -hE '^[0-9]+ ' "$work/answer.strokes" "$work/answer2.strokes" | awk '{ print $2, $3 }' > "$work/points-written"
answer_points=$(wc -l < "$work/points-written")
cat "$work/points-written" "$work/points-written" > "$work/points-written-twice"
start_pen() {
  "$bin/pen_sim" --socket "$LUMO_PEN_SOCKET" --replay "$work/answer.strokes" --replay "$work/answer2.strokes" \
    --on-signal > "$work/pen_sim.log" 2>&1 &
  pen_pid=$!
  run_track "$pen_pid"
  wait_for '[ -S "$LUMO_PEN_SOCKET" ]'
}
start_pen

window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
window_origin() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
click_at() { xdotool mousemove "$1" "$2"; sleep 0.2; xdotool click 1; }
# The main window's part of the screen (the banner and the floating buttons
# are windows of their own above it).
shoot() {
  sleep "${2:-0.8}"
  window_origin "$main"
  /usr/bin/import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$1"
  echo "drop_run: $shots/$1"
}

"$bin/student" > "$work/student.out" 2>&1 &
run_track $!
wait_for '[ -n "$(window_id 登录)" ]' 30
login=$(window_id 登录)
window_origin "$login"
click_at $((X + 190)) $((Y + 206))
xdotool type --delay 30 13800000000
click_at $((X + 190)) $((Y + 268))
xdotool type --delay 30 123456
click_at $((X + 190)) $((Y + 368))

wait_for '[ -n "$(window_id Lumo答题本)" ]' 30
main=$(window_id Lumo答题本)
wait_for 'client_log_has "课程列表 "' 30
sleep 0.5
window_origin "$main"
click_at $((X + 480)) $((Y + 175))
wait_for 'client_log_has "socket 登录成功"' 30

# The teacher's question, then the pen writes; the link drops while it does.
echo 'push 1 <p>计算：12 + 30 = ?</p><p>请在右边的纸上写出算式和答案。</p>' >&3
wait_for buttons_up 20
shoot question.png
kill -USR1 "$pen_pid"
wait_for "pupil_has 'pen points [1-9][0-9]{2,},'" 30
echo drop >&3
wait_for 'grep -q "^dropped 1 connection" "$work/sim.log"' 10
wait_for banner_up 5
shoot link-lost-banner.png 0.3
echo "drop_run: the simulator had $(pupil_status | sed -E 's/.*pen points ([0-9]+),.*/\1/') of $answer_points points when the banner showed"

# Back in class the whole answer goes again after a clear: the teacher's card
# holds every point once, in the order written.
wait_for 'client_log_has "重新进入课堂"' 30
if ! wait_for 'card_is "$work/points-written"' 60; then
  echo "drop_run: the teacher's card differs from what the pen wrote" >&2
  exit 1
fi
wait_for '! banner_up' 5
shoot after-rejoin.png
status=$(pupil_status)
echo "drop_run: $status"
if ! echo "$status" | grep -qE "logins 2, .*clears 2,"; then
  echo "drop_run: not one rejoin with one clear before the answer went again" >&2
  exit 1
fi
echo "drop_run: the teacher's card holds all $answer_points points once, in the order written"

# The pen is unplugged in class: the pupil stays in the lesson under the banner.
kill "$pen_pid"
wait "$pen_pid" 2>/dev/null || true
wait_for 'client_log_has "数码笔断开"' 10
wait_for banner_up 5
shoot pen-unplugged-banner.png
sleep 2
if pupil_has "byes [1-9]" || ! buttons_up; then
  echo "drop_run: the pupil left the lesson when the pen was unplugged" >&2
  exit 1
fi
# The pen is back: the banner goes and the question stays.
plugs=$(client_log_count "数码笔接入")
start_pen
wait_for '[ "$(client_log_count 数码笔接入)" -gt "$plugs" ]' 20
wait_for '! banner_up' 5
shoot pen-back.png
# The writing goes on: the pen writes the answer once more, after the first.
kill -USR1 "$pen_pid"
if ! wait_for 'card_is "$work/points-written-twice"' 60; then
  echo "drop_run: the second writing did not reach the card" >&2
  exit 1
fi

# The teacher pushes the same question again: the whole answer on the page
# (both writings) goes out once more, and nothing is cleared.
sent=$(sim_points)
echo repush >&3
wait_for "pupil_has 'pen points $((sent + 2 * answer_points)),'" 30
status=$(pupil_status)
echo "drop_run: $status"
if ! echo "$status" | grep -qE "clears 2, byes 0"; then
  echo "drop_run: the re-push cleared the answer or the pupil left" >&2
  exit 1
fi
shoot after-repush.png

# A longer loss: the server takes nothing for 62 s. After 60 s the connection
# page shows under the banner; once the server is back, "重新连接" rejoins the
# lesson at once (the next attempt of its own would come at 70 s), and the
# question comes back with its answer and its clock.
echo 'freeze 62' >&3
echo drop >&3
frozen_at=$(date +%s)
wait_for banner_up 5
wait_for '! buttons_up' 75
echo "drop_run: the connection page after $(( $(date +%s) - frozen_at )) s"
shoot lost-page.png
wait_for '[ $(date +%s) -ge $((frozen_at + 63)) ]' 20
window_origin "$main"
click_at $((X + 388)) $((Y + 486))
wait_for 'client_log_has "重连"' 5
wait_for '[ "$(client_log_count "重新进入课堂")" -ge 2 ]' 3
wait_for 'buttons_up && ! banner_up' 10
shoot after-lost-page.png
# The whole page once more after a clear: both writings, nothing else.
wait_for 'card_is "$work/points-written-twice"' 30 || true
status=$(pupil_status)
echo "drop_run: $status"
if ! card_is "$work/points-written-twice" || ! echo "$status" | grep -qE "clears 3, byes 0"; then
  echo "drop_run: the answer changed or the pupil left after the connection page" >&2
  exit 1
fi
echo "drop_run: done"
