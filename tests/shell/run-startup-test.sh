#!/bin/bash
# Start-up as a process, each row in a fresh HOME with a private session bus, keyring and X server:
# the keyring entry and "mail.db" of a first start (data folder 0700), their reuse, a second
# instance that hands over to the running one, and failure rows with their exact
# standard-error line, exit status 1 and nothing overwritten or created under the data home.
# A locked keyring collection is a read failure (the unlock prompt cannot be shown), never an
# absent key.
set -u
program=$1
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS=suppressions=$here/../lsan.supp
# Leaks are the unit tests' business; WebKit's helper threads make them noisy at a fatal exit.
export ASAN_OPTIONS=detect_leaks=0
failures=0
prefix="Failed to setup app: error encountered during setup hook: "

row() { # name, preparation, expected stderr line ("" for a normal start)
  local name=$1 prepare=$2 expected=$3
  local home; home=$(mktemp -d /tmp/lp-startup-XXXXXX)
  local began=$SECONDS
  HOME=$home XDG_DATA_HOME=$home/data PREPARE=$prepare EXPECTED=$expected PROGRAM=$program \
    dbus-run-session -- xvfb-run -a bash -c '
      printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      dir=$XDG_DATA_HOME/com.lumenpost.app
      # A start runs until it logs that it has started (or ends by itself), under a deadline of
      # 600 s that only catches a hang (a sanitizer build on a loaded machine can take minutes);
      # then SIGTERM ends it. $1 names its log file, emptied before the start: the background
      # process truncates it only once it runs, and until then the "shell.started" line of the
      # previous start would be read as that of this one.
      launch() { : >"$HOME/$1"; LUMENPOST_LOG=penumbrix_mail_desktop::shell=info "$PROGRAM" >"$HOME/$1" 2>"$HOME/err" & pid=$!; }
      started() { # log file, pid
        local i=0
        until grep -q "shell.started" "$HOME/$1"; do
          kill -0 $2 2>/dev/null || return 1
          i=$((i + 1)); [ $i -gt 6000 ] && { echo "no start within 600 s"; return 1; }
          sleep 0.1
        done
      }
      start() { launch log; started log $pid; kill -TERM $pid 2>/dev/null; wait $pid; }
      start; [ $? -eq 0 ] || { echo "first start failed"; cat "$HOME/err"; exit 1; }
      entry=$(secret-tool lookup service com.penumbrix.mail user db:master)
      [ ${#entry} -eq 64 ] || { echo "no db:master entry"; exit 1; }
      head -c 15 "$dir/mail.db" | grep -q "SQLite format 3" && { echo "mail.db is not encrypted"; exit 1; }
      [ "$(stat -c %a "$dir")" = 700 ] || { echo "data folder mode $(stat -c %a "$dir")"; exit 1; }
      eval "$PREPARE"
      state() { find "$XDG_DATA_HOME" -exec stat -c "%n %F %s" {} + | sort; find "$XDG_DATA_HOME" -type f -exec sha256sum {} + | sort; }
      before=$(state)
      start; status=$?
      after=$(state)
      if [ "$EXPECTED" = second-instance ]; then
        # Two at once on one data folder: the second presents the running window and ends with 0.
        [ $status -eq 0 ] || { echo "start failed: $(cat "$HOME/err")"; exit 1; }
        launch first; first=$pid
        started first $first || { echo "first start failed: $(cat "$HOME/err")"; exit 1; }
        LUMENPOST_LOG=penumbrix_mail_desktop::shell=info timeout 600 "$PROGRAM" >"$HOME/second" 2>"$HOME/err2"
        second=$?
        i=0; until grep -q "shell.presented" "$HOME/first"; do i=$((i + 1)); [ $i -gt 6000 ] && break; sleep 0.1; done
        kill -TERM $first; wait $first; first_status=$?
        [ $second -eq 0 ] || { echo "second instance: status $second $(cat "$HOME/err2")"; exit 1; }
        grep -q "shell.already_running" "$HOME/second" || { echo "second instance did not hand over"; exit 1; }
        grep -q "shell.presented" "$HOME/first" || { echo "the running window was not presented"; exit 1; }
        [ $first_status -eq 0 ] || { echo "first instance: status $first_status"; exit 1; }
        exit 0
      fi
      if [ -z "$EXPECTED" ]; then
        [ $status -eq 0 ] || { echo "second start failed: $(cat "$HOME/err")"; exit 1; }
        [ "$(secret-tool lookup service com.penumbrix.mail user db:master)" = "$entry" ] || { echo "entry changed"; exit 1; }
        exit 0
      fi
      [ $status -eq 1 ] || { echo "exit status $status"; exit 1; }
      grep -qxF "$EXPECTED" "$HOME/err" || { echo "stderr: $(cat "$HOME/err")"; exit 1; }
      [ "$before" = "$after" ] || { echo "files changed"; exit 1; }
      case "$PREPARE" in *store*) [ "$(secret-tool lookup service com.penumbrix.mail user db:master)" = nothex ] || { echo "entry changed"; exit 1; } ;; esac
      case "$PREPARE" in *clear*) secret-tool lookup service com.penumbrix.mail user db:master >/dev/null && { echo "entry written"; exit 1; } ;; esac
      exit 0' >"$home/out" 2>&1
  if [ $? -eq 0 ]; then echo "ok $name ($((SECONDS - began)) s)"; else echo "FAIL $name ($((SECONDS - began)) s): $(grep -v dbus-daemon "$home/out" | tail -3) $(cat "$home/err" 2>/dev/null | tail -3)"; failures=$((failures + 1)); fi
  rm -rf "$home"
}

row second_start_reuses_both "true" ""
row second_instance_presents_the_window "true" second-instance
row key_missing_beside_database "secret-tool clear service com.penumbrix.mail user db:master" \
  "${prefix}[StorageFailure] The database key is missing from the system keyring, but a LumenPost database already exists. Nothing was changed."
row malformed_entry "printf nothex | secret-tool store --label=x service com.penumbrix.mail user db:master" \
  "${prefix}[StorageFailure] The stored database key is malformed. Nothing was changed — a regenerated key would make the existing mail database unreadable."
row settings_folder "mkdir \$dir/settings.json" "${prefix}[StorageFailure] Local storage could not be read or written."
row applock_empty ": > \$dir/applock.json" "${prefix}[StorageFailure] Local storage could not be read or written."
legacy() { # id, IMAP host
  printf '[{"id":"%s","display_name":"Me","email_address":"me@example.org","imap_host":"%s","imap_port":993,"imap_tls":"implicit","smtp_host":"smtp.example.org","smtp_port":465,"smtp_tls":"implicit","username":"me"}]' "$1" "$2"
}
id=3f2b8c1e-4d5a-4e6f-9a7b-1c2d3e4f5a6b
row legacy_accounts_conflict "printf '%s' '$(legacy $id imap.example.org)' >\$dir/accounts.json; printf '%s' '$(legacy $id imap.other.example)' >\$dir/accounts.json.imported" \
  "${prefix}[StorageFailure] Local storage could not be read or written."
row data_folder_is_a_file "rm -rf \$dir; printf x >\$dir" "${prefix}Not a directory"
row keyring_collection_locked "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null" \
  "${prefix}[StorageFailure] Local storage could not be read or written."
exit $((failures > 0))
