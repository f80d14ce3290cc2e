#!/usr/bin/env bash
# Runs a command in a throw-away user session: its own HOME and XDG folders, a
# private D-Bus session bus and an unlocked gnome-keyring, so tests use a real
# Secret Service and never touch the real user's files or keyring.
set -euo pipefail
session_home=$(mktemp -d -t saldex-test-home.XXXXXX)
trap 'rm -rf "$session_home"' EXIT
export HOME=$session_home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/run
mkdir -p -m700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

exec dbus-run-session -- bash -c '
  # The keyring refuses an empty password; any fixed one unlocks it without a prompt.
  eval "$(printf %s "saldex-test" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  exec "$@"' bash "$@"
