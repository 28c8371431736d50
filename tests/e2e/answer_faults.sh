#!/usr/bin/env bash
# Every stroke reaches the teacher, whatever fails: the real client, the pen
# service writing the answer and the classroom simulator, on a virtual display
# under a window manager, through one fault per row. Each row checks what the
# teacher's view holds for the pupil (GET /teacher/events, the state a view
# starts from): every point the pen gave the client, once, in writing order;
# in the last row the new question's card holds none of the old answer.
#
#   answer_faults.sh BUILD_DIR [ROW...]     rows: drop restart hang kill close next
#   (all rows when none is named; ANSWER_FAULTS_SHOTS=FOLDER keeps screenshots)
set -euo pipefail
build=$(cd "${1:?usage: answer_faults.sh BUILD_DIR [ROW...]}" && pwd)
shift
bin="$build/bin"
root=$(cd "$(dirname "$0")/../.." && pwd)
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(drop restart hang kill close next)
shots=${ANSWER_FAULTS_SHOTS:-}
run_name=answer_faults
source "$root/scripts/run_common.sh"
source "$root/tests/e2e/lesson_on_x.sh"
run_need /usr/bin/import

lesson_start_display

# The answer: some ten seconds of handwriting, and the points it gives, in order.
"$bin/pen_sim" --write "12+30=42" --line 3 --save "$work/answer.strokes" >/dev/null
grep -E '^[0-9]+ ' "$work/answer.strokes" | awk '{ print $2, $3 }' >"$work/points-written"
answer_points=$(wc -l <"$work/points-written")
answer_ms=$(grep -E '^[0-9]+ ' "$work/answer.strokes" | tail -n 1 | awk '{ print $1 }')
question='<p>计算：12 + 30 = ?</p><p>请在右边的纸上写出算式和答案。</p>'

sim_pid="" client_pid="" pen_pid=""
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }

# The simulator on this row's ports; started again on the same ones after a kill.
start_sim() {
  exec 3>&-
  rm -f "$work/control"
  mkfifo "$work/control"
  "$bin/classroom_sim" --host 127.0.0.1 --web-port "$LUMO_WEB_PORT" --classroom-port "$LUMO_CLASSROOM_PORT" \
    --scenario "$root/tools/classroom_sim/scenario/default.json" <"$work/control" >>"$work/classroom_sim.log" 2>&1 &
  sim_pid=$!
  run_track $sim_pid
  exec 3>"$work/control"
  wait_for 'python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $LUMO_WEB_PORT), 0.2)"' 20
}
kill_sim() {
  kill -9 "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  exec 3>&-
}

start_pen() {
  "$bin/pen_sim" --socket "$LUMO_PEN_SOCKET" --replay "$work/answer.strokes" --on-signal >"$work/pen_sim.log" 2>&1 &
  pen_pid=$!
  run_track $pen_pid
  wait_for '[ -S "$LUMO_PEN_SOCKET" ]' 20
}
# The pen writes the answer; pen_done holds once it has given all of it.
pen_write() {
  kill -USR1 "$pen_pid"
  pen_until=$(( $(date +%s%3N) + answer_ms + 1500 ))
}
pen_done() { [ "$(date +%s%3N)" -ge "$pen_until" ]; }

start_client() {
  "$bin/student" >>"$work/student.out" 2>&1 &
  client_pid=$!
  run_track $client_pid
}
sign_in() {
  wait_for '[ -n "$(window_id 登录)" ] && active_is 登录' 30
  xdotool type --delay 30 13800000000
  keys Tab
  xdotool type --delay 30 123456
  keys Return
  wait_for '[ -n "$(window_id Lumo答题本)" ]' 30
}
click_main() {
  eval "$(xdotool getwindowgeometry --shell "$(window_id Lumo答题本)")"
  xdotool mousemove $((X + $1)) $((Y + $2))
  sleep 0.2
  xdotool click 1
}
enter_lesson() {
  wait_for 'client_log_has "课程列表 "' 30
  sleep 0.5
  click_main 480 175
  wait_for 'client_log_has "socket 登录成功"' 30
}
log_count() { cat "$client_log_dir"/*INFO* 2>/dev/null | grep -cF -- "$1" || true; }
shoot() {
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  /usr/bin/import -window root "$shots/$row-$1.png"
}

# The card holds exactly the pen's answer, in order.
card_is_answer() {
  python3 "$root/tests/e2e/teacher_card.py" "$LUMO_WEB_PORT" 1024 >"$work/card" 2>/dev/null &&
    cmp -s "$work/points-written" "$work/card"
}
card_points() { python3 "$root/tests/e2e/teacher_card.py" "$LUMO_WEB_PORT" 1024 2>/dev/null | wc -l; }
sim_points() { pupil_status | sed -nE 's/.*pen points ([0-9]+),.*/\1/p'; }

# A fresh client, simulator and pen; the pupil in class with the question up
# and the pen halfway through its answer.
begin_row() {
  stop_pid "$client_pid"
  stop_pid "$pen_pid"
  kill_sim
  rm -rf "$APPDATA/lumo" "$work/classroom_sim.log" "$LUMO_PEN_SOCKET"
  export LUMO_WEB_PORT=$(free_port) LUMO_CLASSROOM_PORT=$(free_port)
  start_sim
  start_pen
  start_client
  sign_in
  enter_lesson
  # A hung server is noticed only on a link whose pings it has answered.
  if [ "$row" = hang ]; then wait_for "pupil_has 'pings [1-9]'" 15; fi
  echo "push 1 $question" >&3
  # The question's buttons are drawn inside the main window: the log says it is up.
  wait_for 'client_log_has "收到主观题"' 20
  pen_write
  wait_for '[ "$(sim_points)" -ge 60 ] 2>/dev/null' 30
}

# The client comes back after it ended: signed in, it re-enters the lesson.
come_back() {
  local logins
  logins=$(log_count "socket 登录成功")
  start_client
  sign_in
  # The classroom reads the login a moment late, so the card's note can be seen.
  echo 'freeze 3' >&3
  wait_for 'client_log_has "回到课堂 "' 30
  sleep 0.5
  shoot returning
  wait_for '[ "$(log_count "socket 登录成功")" -gt "$logins" ]' 30
}

check_card() {
  if ! wait_for card_is_answer 30; then
    echo "$run_name: $row: the card holds $(card_points) points, the pen gave $answer_points" >&2
    diff "$work/points-written" "$work/card" | head -n 5 >&2 || true
    return 1
  fi
  echo "$run_name: $row: the card holds all $answer_points points once, in writing order"
}

export LUMO_PEN_SOCKET="$work/pen.sock" LUMO_WEB_HOST=127.0.0.1
failed=0
for row in "${rows[@]}"; do
  started=$(date +%s)
  begin_row
  case "$row" in
    drop)
      echo drop >&3
      wait_for 'client_log_has "重新进入课堂"' 30
      wait_for pen_done 30
      check_card || failed=1
      ;;
    restart)
      kill_sim
      start_sim
      wait_for 'client_log_has "重新进入课堂"' 30
      wait_for pen_done 30
      check_card || failed=1
      ;;
    hang)
      # The server takes nothing; its pings stop too: the client gives the link up.
      echo 'freeze 60' >&3
      hung_at=$(date +%s)
      wait_for 'client_log_has "次心跳无应答"' 30
      wait_for '[ $(date +%s) -ge $((hung_at + 20)) ]' 25
      kill_sim
      start_sim
      wait_for '[ "$(log_count "重新进入课堂")" -ge 1 ]' 40
      wait_for pen_done 30
      check_card || failed=1
      ;;
    kill)
      kill_sim
      wait_for 'client_log_has "socket 断开"' 10
      wait_for pen_done 30
      # What the client wrote down is on disk within a second.
      sleep 1.2
      kill -9 "$client_pid"
      wait "$client_pid" 2>/dev/null || true
      # The teacher's server comes back with the question open.
      start_sim
      echo "push 1 $question" >&3
      come_back
      wait_for 'client_log_has "回到未完成的答案"' 20
      shoot strokes-back
      check_card || failed=1
      ;;
    close)
      kill_sim
      wait_for 'client_log_has "socket 断开"' 10
      wait_for pen_done 30
      # "关闭" on the window, then "关闭" in the box that says the answer is kept.
      click_main 940 20
      wait_for '[ -n "$(window_id 网络已断开)" ]' 10
      shoot close-box
      eval "$(xdotool getwindowgeometry --shell "$(window_id 网络已断开)")"
      xdotool mousemove $((X + 210)) $((Y + 168))
      sleep 0.2
      xdotool click 1
      wait_for '! kill -0 "$client_pid" 2>/dev/null' 15
      start_sim
      echo "push 1 $question" >&3
      come_back
      check_card || failed=1
      ;;
    next)
      kill_sim
      wait_for 'client_log_has "socket 断开"' 10
      wait_for pen_done 30
      # The teacher moved on meanwhile: the next question is open when the pupil is back.
      start_sim
      echo 'push 2 <p>第二题：5 + 6 = ?</p>' >&3
      wait_for 'client_log_has "不再发送"' 30
      # The new question's page, then a moment for anything of the old
      # answer that would follow the login.
      wait_for 'client_log_has "收到主观题 : <p>第二题"' 10
      sleep 2
      n=$(card_points)
      pupil=$(python3 "$root/tests/e2e/teacher_card.py" "$LUMO_WEB_PORT" 1024 --pupil)
      if ! echo "$pupil" | grep -q '"questionId": 2'; then
        echo "$run_name: $row: the card is not the new question's: $pupil" >&2
        failed=1
      elif [ "$n" -ne 0 ]; then
        echo "$run_name: $row: the new question's card holds $n points of the old answer" >&2
        failed=1
      else
        echo "$run_name: $row: the new question's card holds none of the old answer"
      fi
      ;;
    *)
      echo "$run_name: no row $row" >&2
      exit 2
      ;;
  esac
  echo "$run_name: $row took $(( $(date +%s) - started )) s"
done
exit $failed
