#!/bin/sh
# Runs a test binary on a private session bus with an unlocked gnome-keyring, in a throwaway home.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
exec dbus-run-session -- sh -c 'echo -n ci-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' keyring "$@"
