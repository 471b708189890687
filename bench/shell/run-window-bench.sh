#!/bin/bash
# Runs the window benchmark in a throw-away HOME with a private session bus, keyring and X server.
# Start-up beside the bare window, then the bridge round trip beside command_dispatch directly.
# Usage: run-window-bench.sh <release build folder>
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/lp-window-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache LP_BENCH_PRIVATE_SESSION=1
dbus-run-session -- bash -c '
  printf lumenpost-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  xvfb-run -a -s "-screen 0 1600x1200x24" "$0/bench/shell/bench_shell_startup"
  xvfb-run -a -s "-screen 0 1600x1200x24" node "$1/bridge-bench.mjs" "$0/src/shell/lumenpost"
  "$0/bench/shell/bench_shell" --benchmark_filter=Dispatch' "$build" "$here"
