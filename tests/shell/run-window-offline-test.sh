#!/bin/bash
# Links in a message body and offline changes in the real window against a private Dovecot that
# the test stops and starts, in
# a throw-away HOME with a private session bus, keyring, X server and server folder.
# Usage: run-window-offline-test.sh <program> <repository root>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v dovecot >/dev/null || { echo "dovecot is not installed"; [ "${CI:-}" = true ] && exit 1; exit 0; }
# The account's set-up also reaches an SMTP server: the shared test peer.
servers_env=${LP_SERVERS_DIR:-/tmp/lumenpost-servers}/env
if [ ! -r "$servers_env" ]; then
  echo "no test servers ($servers_env): scripts/test-servers start"
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi
set -a
. "$servers_env"
set +a
home=$(mktemp -d /tmp/lp-window-offline-XXXXXX)
# The server's folder is readable by Dovecot's own users; the HOME with the keyring is not.
servers=$(mktemp -d /tmp/lp-window-offline-servers-XXXXXX)
chmod 0755 "$servers"
trap 'rm -rf "$home" "$servers"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export LP_SERVERS_DIR=$servers
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$LP_SERVERS_DIR"
# A recording handler for every scheme a link may carry: each address it gets is one line of
# $HOME/opened.txt.
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened.txt"\n' "$home" >"$home/record-open"
chmod +x "$home/record-open"
{
  echo "[Desktop Entry]"
  echo "Type=Application"
  echo "Name=Record"
  echo "Exec=$home/record-open %u"
  echo "NoDisplay=true"
  echo "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/javascript;"
} >"$XDG_DATA_HOME/applications/lp-record-open.desktop"
for scheme in http https mailto javascript; do
  xdg-mime default lp-record-open.desktop "x-scheme-handler/$scheme"
done
exec dbus-run-session -- bash -c '
  printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1200x24" node "$0" "$1" "$2"' "$here/window-offline-test.mjs" "$1" "$2"
