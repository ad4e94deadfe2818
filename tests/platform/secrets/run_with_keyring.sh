#!/bin/sh
# Runs a program on a private session bus where an unlocked gnome-keyring serves the Secret
# Service, in a home of its own that is removed afterwards.
#   run_with_keyring.sh <program> [arguments...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/.local/share"
# No display: nothing may try to show a keyring prompt.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@" \
  || status=$?
exit "$status"
