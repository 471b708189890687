#!/bin/bash
# The window soak against the shared test servers, in a throw-away HOME with a
# private session bus, keyring and X server. Skips without the servers, fails under CI=true.
# Usage: run-window-soak-test.sh <program>; LP_SOAK_MINUTES sets the length
set -eu
here=$(cd "$(dirname "$0")" && pwd)
servers_env=${LP_SERVERS_DIR:-/tmp/lumenpost-servers}/env
if [ ! -r "$servers_env" ]; then
  echo "no test servers ($servers_env): scripts/test-servers start"
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi
set -a
. "$servers_env"
set +a
home=$(mktemp -d /tmp/lp-window-soak-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
exec dbus-run-session -- bash -c '
  printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1200x24" node "$0" "$1"' "$here/window-soak-test.mjs" "$1"
