#!/bin/bash
# The bridge under load in the release window: LP_STRESS_RUNS (5) fresh windows, each taking rounds of
# 300 parallel calls for LP_STRESS_SECONDS (60); fails when the program dies in any run.
# Usage: run-bridge-stress.sh <release build folder> (or a program file)
set -eu
program=$1
[ -d "$program" ] && program=$(cd "$program" && pwd)/src/shell/lumenpost
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../../tests/shell/run-window.sh" "$here/bridge-stress.mjs" "$program"
