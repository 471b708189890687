#!/bin/bash
# First paint of the ready screen in the real WebKitGTK window, 5 runs: the seeded demo account
# (a demo folder made by `make demo` or its test) on a private Dovecot, the real commands, a
# throw-away HOME, session bus, keyring and X server.
# Usage: run-webkit-first-paint.sh <program> <seeded demo folder>
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
program=$1
demo=$(cd "$2" && pwd)
[ -e "$demo/seeded" ] || { echo "no seeded demo folder at $demo (make demo)" >&2; exit 1; }
export LP_SERVERS_DIR=$demo/servers
bash "$root/scripts/servers.d/dovecot.sh" private-start demo 32746 32796 >/dev/null
home=$(mktemp -d /tmp/lp-first-paint-XXXXXX)
trap 'bash "$root/scripts/servers.d/dovecot.sh" private-stop demo; rm -rf "$home"' EXIT
sed 's/"imap_port":[0-9]*/"imap_port":32746/' "$demo/account.json" >"$home/account.json"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
dbus-run-session -- bash -c '
  printf lumenpost-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1200x24" node "$0" "$1" "$2"' "$root/bench/frontend/webkit-first-paint.mjs" "$program" "$home/account.json"
