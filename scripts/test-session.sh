#!/usr/bin/env bash
# Runs a command in a throw-away user session: its own HOME and XDG folders, a
# private D-Bus session bus and an unlocked gnome-keyring, so tests use a real
# Secret Service and never touch the real user's files or keyring.
set -euo pipefail
session_home=$(mktemp -d -t saldex-test-home.XXXXXX)
# The keyring daemon outlives dbus-run-session's bus: whatever still runs in this
# session's home is ended before the home is removed.
cleanup() {
  local p
  for p in /proc/[0-9]*; do
    if (tr '\0' '\n' <"$p/environ") 2>/dev/null | grep -qxF "HOME=$session_home"; then
      kill "${p#/proc/}" 2>/dev/null || true
    fi
  done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$session_home" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "test-session: could not remove $session_home" >&2
}
trap cleanup EXIT
export HOME=$session_home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/run
mkdir -p -m700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

# Not exec: the EXIT trap above must still remove the session's home afterwards.
status=0
dbus-run-session -- bash -c '
  # The keyring refuses an empty password; any fixed one unlocks it without a prompt.
  eval "$(printf %s "saldex-test" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  exec "$@"' bash "$@" || status=$?
exit "$status"
