#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service whose
# keyrings live in a temporary folder. Without dbus-run-session or gnome-keyring-daemon the command
# runs as it is, and the tests that need a Secret Service skip.
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 ||
   ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$@"
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data"
# An empty password does not make gnome-keyring create the login collection. This one guards only
# the throw-away test keyring in $data.
dbus-run-session -- sh -c \
  'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  sh "$@"
