#!/usr/bin/env bash
# A private Cyrus IMAP server for the integration tests that check behaviour on a second server
# kind: one instance per name under $LP_SERVERS_DIR/cyrus/NAME, plaintext IMAP on 127.0.0.1 only,
# test user "lumen" (password "lumen-pass", SASL PLAIN/LOGIN from its own sasldb) with folders at
# the top level beside INBOX ("/" as separator). Deleted folders are gone at once, so a folder of
# the same name created again is a new folder with a new UIDVALIDITY.
#   cyrus.sh private-start NAME IMAP_PORT | private-stop NAME
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-servers.bash"
action=${1:-}
base=$LP_SERVERS_DIR/cyrus
bin=/usr/lib/cyrus/bin

start_instance() {
  local name=$1 port=$2 dir=$base/$1
  [ -x "$bin/master" ] || { echo "cyrus.sh: cyrus-imapd is not installed" >&2; exit 1; }
  if lp_pid_alive "$dir/master.pid"; then return 0; fi
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/spool" "$dir/socket" "$dir/log"
  cat >"$dir/imapd.conf" <<CONF
configdirectory: $dir/conf
partition-default: $dir/spool
defaultpartition: default
servername: localhost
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
  recover cmd="ctl_cyrusdb -r -C $dir/imapd.conf"
}
SERVICES {
  imap cmd="imapd -C $dir/imapd.conf" listen="127.0.0.1:$port" prefork=0
}
EVENTS {
  checkpoint cmd="ctl_cyrusdb -c -C $dir/imapd.conf" period=30
}
CONF
  printf 'lumen-pass' | saslpasswd2 -p -c -f "$dir/sasldb2" -u localhost lumen
  printf 'admin-pass' | saslpasswd2 -p -c -f "$dir/sasldb2" -u localhost cyrusadmin
  if [ "$(id -u)" -eq 0 ]; then chown -R cyrus:mail "$dir"; fi
  # The master leaves the caller's output alone and writes its pid file.
  "$bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/master.pid" -d </dev/null >/dev/null 2>"$dir/log/start.err"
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
# Nothing is shared: each test starts its own instance.
start|stop) ;;
*)
  echo "usage: $0 private-start NAME IMAP_PORT|private-stop NAME" >&2
  exit 2
  ;;
esac
