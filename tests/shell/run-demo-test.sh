#!/bin/bash
# `make demo` under xvfb-run, in a fresh demo folder of the build: the seeded account, the private
# keyring session and the window, with a screenshot of the inbox kept as a test artefact.
# Usage: run-demo-test.sh <program> <source root> <demo folder> <artefact folder>
set -u
program=$1 root=$2 demo=$3 artefacts=$4
rm -rf "$demo"
mkdir -p "$artefacts"
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
# Ports nothing listens on now (another demo, or this test of another build, may be running).
read -r imap imaps submission relay < <(python3 -c '
import socket
held = [socket.socket() for _ in range(4)]
for s in held: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')
export LP_DEMO_DIR=$demo LP_DEMO_IMAP_PORT=$imap LP_DEMO_IMAPS_PORT=$imaps LP_DEMO_SUBMISSION_PORT=$submission LP_DEMO_RELAY_PORT=$relay
export LP_DEMO_SCREENSHOT=$artefacts/demo-inbox.png
out=$(xvfb-run -a -s "-screen 0 1600x1200x24" "$root/scripts/demo" "$program" 2>&1)
status=$?
echo "$out" | grep "^demo:"
echo "$out" | grep -q "^demo: 305 messages seeded" || { echo "FAIL seeding"; exit 1; }
# Mail to oneself goes through the demo's own submission and delivery; the encrypted message is
# sealed to the account's own key.
echo "$out" | grep -q "^demo: a message sent to demo@example.org arrived in the Inbox" || { echo "FAIL no delivery to oneself"; echo "$out" | tail -20; exit 1; }
echo "$out" | grep -q "^demo: the encrypted message opens" || { echo "FAIL the encrypted message does not open"; echo "$out" | tail -20; exit 1; }
[ "$(head -c 4 "$artefacts/demo-inbox.png" | tail -c 3)" = PNG ] || { echo "FAIL no screenshot"; exit 1; }
[ -d "$demo/data/keyrings" ] || { echo "FAIL the keyring is not under the demo folder"; exit 1; }
[ -e "$demo/data/com.lumenpost.app/mail.db" ] || { echo "FAIL no data folder under the demo folder"; exit 1; }
echo "$out" | grep -q "^demo: inbox shows [1-9][0-9]* rows" || { echo "FAIL the inbox is not showing"; echo "$out" | tail -20; exit 1; }
[ $status -eq 0 ] || { echo "FAIL demo status $status"; exit 1; }
echo "ok demo"
