# The shared start of the run scripts (demo, drop and stall runs, the
# updater's end-to-end run, benches): tool checks, a work folder, clean-up on
# exit and on interrupt, free ports, waiting for a condition, and a virtual
# display. Source it after setting `run_name` (used in messages):
#
#   run_name=drop_run; source "$root/scripts/run_common.sh"
#   run_need Xvfb xdotool python3     # ends the script when one is missing
#   run_work_folder                   # sets $work, removed on exit
#   run_track $pid                    # ended on exit (and on Ctrl+C)
#   run_on_exit 'some command'        # run on exit, before the tracked processes end
#   port=$(free_port)
#   wait_for 'condition' [seconds]    # polls every 0.1 s until the clock says; run_wait_hint on failure
#   run_xvfb                          # a free display, its number in $DISPLAY
# Interrupts end the script with 130 after the same clean-up.

run_name=${run_name:-run}
run_pids=()
run_exit_hooks=()
work=""

run_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$run_name: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
}

run_track() { run_pids+=("$@"); }
run_on_exit() { run_exit_hooks+=("$1"); }

run_cleanup() {
  local rc=$? hook pid
  trap - EXIT INT TERM
  for hook in "${run_exit_hooks[@]}"; do eval "$hook" || true; done
  for pid in "${run_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$work" ]; then rm -rf "$work"; fi
  exit "$rc"
}
trap run_cleanup EXIT
trap 'exit 130' INT TERM

run_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-$run_name.XXXXXX")
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# What a failed wait_for prints besides the condition; scripts may redefine it.
run_wait_hint() { :; }

wait_for() {
  local what=$1 limit=${2:-20} deadline
  # By the clock: on a loaded machine a check (a program started) takes far
  # longer than the pause between checks.
  deadline=$((SECONDS + limit))
  while :; do
    if eval "$what" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
  done
  echo "$run_name: gave up waiting for: $what ($limit s)" >&2
  run_wait_hint >&2
  return 1
}

# Starts Xvfb on a display number it picks itself (never one in use), exports
# DISPLAY and waits until it takes clients.
run_xvfb() {
  local geometry=${1:-1280x800x24} fifo
  [ -n "$work" ] || run_work_folder
  fifo="$work/xvfb-display"
  mkfifo "$fifo"
  # -noreset: an X server resets when its last client goes (here the check
  # below), and a client connecting meanwhile (the window manager) fails.
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$fifo" >"$work/xvfb.log" 2>&1 &
  run_track $!
  local number
  read -r -t 20 number <"$fifo" || { echo "$run_name: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
  wait_for 'xdpyinfo >/dev/null 2>&1 || xdotool getmouselocation' 20
}
