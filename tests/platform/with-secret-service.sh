#!/bin/sh
# Runs a command inside a private session bus with an unlocked keyring of its own, in a
# temporary HOME, so a test meets a real Secret Service without touching the user's.
set -eu
HOME=$(mktemp -d)
export HOME XDG_DATA_HOME="$HOME/data" XDG_RUNTIME_DIR="$HOME/run" TALLIO_SECRET_SERVICE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
trap 'rm -rf "$HOME"' EXIT
printf '%s' test-password | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
# The daemonizing parent returns before the daemon owns its name.
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i + 1))
  [ "$i" -lt 200 ] || { echo "no Secret Service came up" >&2; exit 1; }
  sleep 0.05
done
"$@"
