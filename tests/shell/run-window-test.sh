#!/bin/bash
# Runs the window checks in a throw-away HOME with a private session bus, keyring and X server.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
home=$(mktemp -d /tmp/lp-window-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
exec dbus-run-session -- bash -c '
  printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a node "$0" "$1"' "$here/window-test.mjs" "$program"
