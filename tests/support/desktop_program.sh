# Shell helpers for tests that start the real program under a virtual X display (sourced).
# Each started program's output lands in $work/<name>.out and .err.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command every 0.1 s until it succeeds; fails after the given number of seconds.
wait_for() {
  local seconds=$1
  shift
  local i
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Identifiers of the program's mapped windows (by title), one a line.
shown_windows() { xdotool search --onlyvisible --name '^tarnwell-desktop$' 2>/dev/null || true; }
window_shown() { [ -n "$(shown_windows)" ]; }
window_count() { shown_windows | grep -c . || true; }

# Waits up to the given seconds for the process to end, then sets $exit_code to its status.
wait_exit() {
  local pid=$1 seconds=$2
  if ! wait_for "$seconds" eval "! kill -0 $pid 2>/dev/null"; then
    return 1
  fi
  exit_code=0
  wait "$pid" || exit_code=$?
  return 0
}

# Names, sizes, modification times, inodes and contents of everything under a folder.
folder_state() {
  (cd "$1" && find . -printf '%p %y %s %T@ %i\n' | sort &&
    find . -type f -exec sha256sum {} + | sort)
}
