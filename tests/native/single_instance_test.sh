#!/usr/bin/env bash
# Two real starts of the program on one configuration folder, under a virtual display: the
# second shows the first one's window and leaves without touching the folder; after the first
# was killed a new start owns the folder at once; a start that cannot reach the owner says so
# and touches nothing. Usage: single_instance_test.sh <tarnwell-desktop> <close_window>
set -euo pipefail
program=$1
close_window=$2
source "$(dirname "$0")/../support/desktop_program.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each part gets its own home and so its own configuration folder.
use_home() {
  export HOME="$work/$1"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CACHE_HOME="$HOME/.cache"
  folder="$XDG_CONFIG_HOME/Tarnwell"
  mkdir -p "$HOME"
}

start() {
  local name=$1
  shift
  "$@" "$program" >"$work/$name.out" 2>"$work/$name.err" &
  started=$!
  pids+=("$started")
}

echo "--- a second start hands over to the first (at ${SECONDS}s)"
use_home one
start first env
first=$started
wait_for 60 window_shown || fail "the first start's window never showed"
wait_for 10 test -s "$folder/config.json" || fail "the first start made no config.json"
window=$(shown_windows | head -n 1)
sleep 2  # the first start settles: its loops have begun and written what they write
before=$(folder_state "$folder")

# Hidden, so that showing it again is the second start's doing.
xdotool windowunmap --sync "$window"
window_shown && fail "the window is still shown after it was hidden"
start second env DESKTOP_STARTUP_ID=launcher-1_TIME1234
second=$started
wait_exit "$second" 30 || fail "the second start is still running: $(cat "$work/second.err")"
[ "$exit_code" -eq 0 ] || fail "the second start ended with $exit_code: $(cat "$work/second.err")"
grep -q "already running" "$work/second.out" || fail "the second start said: $(cat "$work/second.out")"
kill -0 "$first" 2>/dev/null || fail "the first start ended"
wait_for 10 window_shown || fail "the first start's window was not shown again"
[ "$(window_count)" -eq 1 ] || fail "$(window_count) windows are shown"
[ "$(shown_windows)" = "$window" ] || fail "a different window is shown"
after=$(folder_state "$folder")
[ "$before" = "$after" ] || fail "the folder changed during the second start:
$(diff <(echo "$before") <(echo "$after"))"

echo "--- a start after the first was killed owns the folder (at ${SECONDS}s)"
kill -9 "$first"
wait "$first" 2>/dev/null || true
start third env
third=$started
wait_for 60 window_shown || fail "the start after the kill never showed its window: $(cat "$work/third.err")"
kill -0 "$third" 2>/dev/null || fail "the start after the kill ended: $(cat "$work/third.err")"
"$close_window" "$(shown_windows | head -n 1)"
wait_exit "$third" 60 || fail "the program did not end after its window was closed"
[ "$exit_code" -eq 0 ] || fail "the program ended with $exit_code: $(cat "$work/third.err")"
[ -e "$folder/desktop.sock" ] && fail "the hand-over socket outlived a clean exit"

echo "--- a start that cannot reach the owner touches nothing (at ${SECONDS}s)"
use_home two
mkdir -p "$folder"
# An owner that holds the folder and never answers (the lock is held by the sleep itself).
(exec 9>"$folder/desktop.lock" && flock 9 && exec sleep 120) >/dev/null 2>&1 &
pids+=("$!")
wait_for 10 eval '! flock -n "$folder/desktop.lock" true' || fail "the lock holder did not start"
before=$(folder_state "$folder")
start fourth env
fourth=$started
wait_exit "$fourth" 60 || fail "the start facing a silent owner is still running"
[ "$exit_code" -eq 1 ] || fail "the start facing a silent owner ended with $exit_code"
grep -q "^Error: another copy of tarnwell-desktop is running on $folder and did not show its window: " \
  "$work/fourth.err" || fail "the start facing a silent owner said: $(cat "$work/fourth.err")"
[ "$(folder_state "$folder")" = "$before" ] || fail "the folder changed: $(ls -la "$folder")"
window_shown && fail "a window was shown"
echo "PASS (${SECONDS}s)"
