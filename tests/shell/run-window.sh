#!/bin/bash
# Runs one window suite (a Node script driving WebKitWebDriver) in a throw-away HOME with a private
# session bus, keyring and X server.
# Usage: run-window.sh [--servers] [--private-servers] [--record-opener] <script.mjs> <args…>
#   --servers          the shared test servers' coordinates in the environment; without them the
#                      suite is skipped (a failure under CI=true)
#   --private-servers  also an own, empty LP_SERVERS_DIR for servers the suite starts itself
#                      (Dovecot must be installed)
#   --record-opener    a recording handler for the opener's schemes: each address it is given is
#                      one line of $HOME/opened.txt, so the suite sees what reached the system's
#                      handler and what never did
set -eu
here=$(cd "$(dirname "$0")" && pwd)
servers=0 private=0 record=0
while [ $# -gt 0 ]; do
  case $1 in
    --servers) servers=1 ;;
    --private-servers) private=1 ;;
    --record-opener) record=1 ;;
    *) break ;;
  esac
  shift
done
script=$1
shift
case $script in /*) ;; *) script=$here/$script ;; esac

skip() { echo "$1"; [ "${CI:-}" = true ] && exit 1; exit 0; }
if [ $private = 1 ]; then
  command -v dovecot >/dev/null || skip "dovecot is not installed"
fi
if [ $servers = 1 ]; then
  servers_env=${LP_SERVERS_DIR:-/tmp/lumenpost-servers}/env
  [ -r "$servers_env" ] || skip "no test servers ($servers_env): scripts/test-servers start"
  set -a
  . "$servers_env"
  set +a
fi

home=$(mktemp -d /tmp/lp-window-XXXXXX)
cleanup=("$home")
if [ $private = 1 ]; then
  # Readable by the server's own users; the HOME with the keyring is not.
  LP_SERVERS_DIR=$(mktemp -d /tmp/lp-window-servers-XXXXXX)
  chmod 0755 "$LP_SERVERS_DIR"
  export LP_SERVERS_DIR
  cleanup+=("$LP_SERVERS_DIR")
fi
trap 'rm -rf "${cleanup[@]}"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

if [ $record = 1 ]; then
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened.txt"\n' "$home" >"$home/record-open"
  chmod +x "$home/record-open"
  schemes="http https mailto tel file javascript"
  {
    echo "[Desktop Entry]"
    echo "Type=Application"
    echo "Name=Record"
    echo "Exec=$home/record-open %u"
    echo "NoDisplay=true"
    echo "MimeType=$(for s in $schemes; do printf 'x-scheme-handler/%s;' "$s"; done)"
  } >"$XDG_DATA_HOME/applications/lp-record-open.desktop"
  for scheme in $schemes; do
    xdg-mime default lp-record-open.desktop "x-scheme-handler/$scheme"
  done
fi

# Not exec: the trap removes the folders when the suite ends.
dbus-run-session -- bash -c '
  printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1200x24" node "$@"' bash "$script" "$@"
