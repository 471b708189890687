#!/bin/bash
# The window soak as a memory benchmark: the release program in use for LP_SOAK_MINUTES (30 by
# default) against the shared test servers; fails when the program's memory grows by more than a
# quarter after the warm-up. Usage: run-window-soak.sh <release build folder>
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../../tests/shell" && pwd)
export LP_SOAK_MINUTES=${LP_SOAK_MINUTES:-30} LP_SOAK_MEMORY_GOAL=1
exec "$here/run-window.sh" --servers window-soak-test.mjs "$build/src/shell/lumenpost"
