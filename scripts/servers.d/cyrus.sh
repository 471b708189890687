#!/usr/bin/env bash
# A private Cyrus IMAP server for the integration tests that check behaviour on a second server
# kind: one instance per name under $LP_SERVERS_DIR/cyrus/NAME, plaintext IMAP on 127.0.0.1 only,
# test user "lumen" (password "lumen-pass", SASL PLAIN/LOGIN from its own sasldb) with folders at
# the top level beside INBOX ("/" as separator). Deleted folders are gone at once, so a folder of
# the same name created again is a new folder with a new UIDVALIDITY.
# Debian's cyrus-imapd package cannot be installed beside Dovecot (both provide imap-server), so
# "start" downloads cyrus-common and cyrus-imapd and unpacks them (dpkg -x, no maintainer scripts,
# no system service) into $LP_CYRUS_ROOT; the libraries they link against and saslpasswd2 come
# from scripts/deps.d/cyrus.list. The unpacked tree is shared by every instance and written once.
#   cyrus.sh start | stop | private-start NAME IMAP_PORT | private-stop NAME
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-servers.bash"
action=${1:-}
base=$LP_SERVERS_DIR/cyrus
# Not under $LP_SERVERS_DIR: the tests point that at a folder of their own for each instance.
unpacked=${LP_CYRUS_ROOT:-/tmp/lumenpost-servers/cyrus-unpacked}
bin=$unpacked/usr/lib/cyrus/bin
libdir=$unpacked/usr/lib/x86_64-linux-gnu

# Downloads and unpacks the two packages once; concurrent callers wait on the lock and the tree
# appears whole (renamed into place) or not at all.
ensure_unpacked() {
  [ -x "$bin/master" ] && [ -x "$bin/imapd" ] && return 0
  mkdir -p "$(dirname "$unpacked")"
  (
    flock 9
    [ -x "$bin/master" ] && [ -x "$bin/imapd" ] && exit 0
    command -v saslpasswd2 >/dev/null || { echo "cyrus.sh: saslpasswd2 is missing (scripts/install-deps)" >&2; exit 1; }
    local tmp
    tmp=$(mktemp -d "$unpacked.tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    # Both at the version apt would install, so cyrus-imapd matches its cyrus-common exactly.
    local version
    version=$(apt-cache policy cyrus-imapd | sed -n 's/^ *Candidate: *//p')
    # A machine whose package lists were never fetched (or were cleaned) knows no candidate yet.
    if { [ -z "$version" ] || [ "$version" = "(none)" ]; } && [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq >/dev/null 2>&1 || true
      version=$(apt-cache policy cyrus-imapd | sed -n 's/^ *Candidate: *//p')
    fi
    [ -n "$version" ] && [ "$version" != "(none)" ] || { echo "cyrus.sh: apt knows no cyrus-imapd" >&2; exit 1; }
    # apt-get download writes into the working folder; _apt may not enter it, which only warns.
    (cd "$tmp" && apt-get download -q "cyrus-common=$version" "cyrus-imapd=$version" >download.log 2>&1) \
      || { cat "$tmp/download.log" >&2; exit 1; }
    mkdir "$tmp/root"
    for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$tmp/root"; done
    chmod 0755 "$tmp/root"
    rm -rf "$unpacked"
    mv "$tmp/root" "$unpacked"
  ) 9>"$unpacked.lock"
  [ -x "$bin/master" ] && [ -x "$bin/imapd" ] || { echo "cyrus.sh: unpacking Cyrus failed" >&2; exit 1; }
}

# The user the instance runs as: Cyrus's master drops root privileges to it.
run_user() {
  if [ "$(id -u)" -eq 0 ]; then
    id lpmail >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin lpmail
    echo lpmail
  else
    id -un
  fi
}

start_instance() {
  local name=$1 port=$2 dir=$base/$1
  ensure_unpacked
  local user
  user=$(run_user)
  if lp_pid_alive "$dir/master.pid"; then return 0; fi
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/spool" "$dir/socket" "$dir/log"
  cat >"$dir/imapd.conf" <<CONF
configdirectory: $dir/conf
partition-default: $dir/spool
defaultpartition: default
servername: localhost
cyrus_user: $user
cyrus_group: $(id -gn "$user")
admins: cyrusadmin
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $dir/sasldb2
sasl_mech_list: PLAIN LOGIN
altnamespace: yes
unixhierarchysep: yes
autocreate_quota: 0
autocreate_post: yes
delete_mode: immediate
expunge_mode: immediate
lmtpsocket: $dir/socket/lmtp
idlesocket: $dir/socket/idle
notifysocket: $dir/socket/notify
statuscache: no
syslog_prefix: lp-cyrus-$name
CONF
  cat >"$dir/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -r -C $dir/imapd.conf"
}
SERVICES {
  imap cmd="$bin/imapd -C $dir/imapd.conf" listen="127.0.0.1:$port" prefork=0
}
EVENTS {
  checkpoint cmd="$bin/ctl_cyrusdb -c -C $dir/imapd.conf" period=30
}
CONF
  printf 'lumen-pass' | saslpasswd2 -p -c -f "$dir/sasldb2" -u localhost lumen
  printf 'admin-pass' | saslpasswd2 -p -c -f "$dir/sasldb2" -u localhost cyrusadmin
  if [ "$(id -u)" -eq 0 ]; then chown -R "$user:" "$dir"; fi
  # The master leaves the caller's output alone and writes its pid file; the unpacked libraries
  # reach it and the services it starts through the environment.
  LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/master.pid" -d </dev/null >/dev/null 2>"$dir/log/start.err"
  lp_wait_port "$port"
}

stop_instance() {
  local dir=$base/$1
  if lp_pid_alive "$dir/master.pid"; then
    kill "$(cat "$dir/master.pid")" 2>/dev/null || true
    for _ in $(seq 1 50); do lp_pid_alive "$dir/master.pid" || break; sleep 0.1; done
  fi
}

case "$action" in
private-start) start_instance "$2" "$3" ;;
private-stop) stop_instance "$2" ;;
# Each test starts its own instance; "start" only makes the unpacked tree ready.
start) ensure_unpacked ;;
stop) ;;
*)
  echo "usage: $0 start|stop|private-start NAME IMAP_PORT|private-stop NAME" >&2
  exit 2
  ;;
esac
