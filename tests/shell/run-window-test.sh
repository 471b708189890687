#!/bin/bash
# Runs the window checks in a throw-away HOME with a private session bus, keyring and X server.
# Usage: run-window-test.sh <program> <artefact folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
artefacts=$2
home=$(mktemp -d /tmp/lp-window-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache

# A recording handler for every scheme a link may carry: each address it gets is one line of
# $HOME/opened.txt, so the test sees what reached the system's handler and what never did.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened.txt"\n' "$home" >"$home/record-open"
chmod +x "$home/record-open"
{
  echo "[Desktop Entry]"
  echo "Type=Application"
  echo "Name=Record"
  echo "Exec=$home/record-open %u"
  echo "NoDisplay=true"
  echo "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/file;x-scheme-handler/javascript;"
} >"$XDG_DATA_HOME/applications/lp-record-open.desktop"
for scheme in http https mailto tel file javascript; do
  xdg-mime default lp-record-open.desktop "x-scheme-handler/$scheme"
done

exec dbus-run-session -- bash -c '
  printf lumenpost-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1200x24" node "$0" "$1" "$2"' "$here/window-test.mjs" "$program" "$artefacts"
