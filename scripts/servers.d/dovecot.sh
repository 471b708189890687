#!/usr/bin/env bash
# Test IMAP servers for the integration tests: two Dovecot instances on 127.0.0.1.
#   main:  IMAPS 31993 (implicit TLS) and 31143 (STARTTLS offered, plaintext LOGIN allowed)
#   main also runs Dovecot's submission service on 31525 (STARTTLS, AUTH PLAIN/LOGIN), relaying
#   to the aiosmtpd test server of smtp.sh on 31590
#   noext: IMAPS 31994 and 31144, advertising neither MOVE nor UIDPLUS (client fallbacks)
# Certificates come from the test CA in /tmp/lumenpost-servers/pki; the test user and the ports
# are written to /tmp/lumenpost-servers/env. Usage: dovecot.sh start|stop (idempotent).
# A test may also run a private instance of its own (under its own LP_SERVERS_DIR, with its own
# ports; not written to the env file):
#   dovecot.sh private-start NAME IMAP_PORT IMAPS_PORT [SUBMISSION_PORT RELAY_PORT] | private-stop NAME |
#   private-kill NAME
# (with SUBMISSION_PORT, the private instance also runs submission, relaying to 127.0.0.1:RELAY_PORT)
# (LP_DOVECOT_NO_TRASH=1 with private-start: a user without a Trash folder;
#  LP_DOVECOT_LMTP=1: local delivery over LMTP on the instance's socket run/lmtp;
#  LP_DOVECOT_PLAIN_FOLDERS=1: a Drafts folder without special use, and no Trash and no Archive;
#  LP_DOVECOT_RAWLOG=1: every IMAP session's traffic is kept in the instance's rawlog/ folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib-servers.bash"
action=${1:-start}
base=$LP_SERVERS_DIR/dovecot
user=lumen
password=lumen-pass

instance_conf() { echo "$base/$1/dovecot.conf"; }

write_conf() {
  local name=$1 imap_port=$2 imaps_port=$3 caps=$4 submission_port=${5:-} relay_port=${6:-31590}
  local dir=$base/$name
  mkdir -p "$dir/run" "$dir/state" "$dir/home"
  local internal login mail_user
  if [ "$(id -u)" -eq 0 ]; then
    id lpmail >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin lpmail
    internal=dovecot
    login=dovenull
    mail_user=lpmail
    chown lpmail:lpmail "$dir/home"
  else
    internal=$(id -un)
    login=$(id -un)
    mail_user=$(id -un)
  fi
  # LP_DOVECOT_NO_TRASH=1 (private instances): the user gets no Trash folder.
  local trash_box='  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }'
  [ -z "${LP_DOVECOT_NO_TRASH:-}" ] || trash_box=
  local drafts_use='
    special_use = \Drafts' archive_box='  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }'
  if [ -n "${LP_DOVECOT_PLAIN_FOLDERS:-}" ]; then
    trash_box= drafts_use= archive_box=
  fi
  local rawlog=
  if [ -n "${LP_DOVECOT_RAWLOG:-}" ]; then
    mkdir -p "$dir/rawlog"
    [ "$(id -u)" -ne 0 ] || chown lpmail:lpmail "$dir/rawlog"
    rawlog="
protocol imap {
  rawlog_dir = $dir/rawlog
}"
  fi
  # Both files are written aside and renamed into place: a running instance (and doveadm) may
  # read them at any moment, as when a second "start" runs while tests use the servers.
  printf '%s:{PLAIN}%s\n' "$user" "$password" >"$dir/users.tmp"
  chmod 0644 "$dir/users.tmp"
  mv "$dir/users.tmp" "$dir/users"
  cat >"$dir/dovecot.conf.tmp" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap${submission_port:+ submission}${LP_DOVECOT_LMTP:+ lmtp}
listen = 127.0.0.1
default_internal_user = $internal
default_login_user = $login
ssl = yes
ssl_cert = <$LP_PKI_DIR/server.pem
ssl_key = <$LP_PKI_DIR/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users
}
userdb {
  driver = static
  args = uid=$mail_user gid=$mail_user home=$dir/home/%u
}
mail_location = maildir:~/Maildir
# Stored with CRLF, so partial body fetches need no line-end conversion by the server.
mail_save_crlf = yes
# Many test programs log in as the one test user at once.
mail_max_userip_connections = 200
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
$trash_box
  mailbox Drafts {$drafts_use
    auto = subscribe
  }
$archive_box
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
${submission_port:+service submission-login {
  inet_listener submission {
    address = 127.0.0.1
    port = $submission_port
  \}
\}
hostname = localhost
submission_relay_host = 127.0.0.1
submission_relay_port = $relay_port
submission_relay_ssl = no
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
$caps$rawlog
CONF
  mv "$dir/dovecot.conf.tmp" "$dir/dovecot.conf"
}

start_instance() {
  local name=$1 imap_port=$2
  local conf
  conf=$(instance_conf "$name")
  if lp_pid_alive "$base/$name/run/master.pid"; then
    return 0
  fi
  dovecot -c "$conf"
  lp_wait_port "$imap_port"
}

stop_instance() {
  local name=$1 pidfile=$base/$1/run/master.pid
  if lp_pid_alive "$pidfile"; then
    doveadm -c "$(instance_conf "$name")" stop >/dev/null 2>&1 || kill "$(cat "$pidfile")" 2>/dev/null || true
    for _ in $(seq 1 50); do lp_pid_alive "$pidfile" || break; sleep 0.1; done
  fi
}

case "$action" in
start)
  command -v dovecot >/dev/null || { echo "dovecot.sh: dovecot is not installed" >&2; exit 1; }
  lp_pki_ensure
  write_conf main 31143 31993 "" 31525
  write_conf noext 31144 31994 "protocol imap {
  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ NAMESPACE UNSELECT CHILDREN CONDSTORE SPECIAL-USE
}"
  start_instance main 31143
  start_instance noext 31144
  lp_env_write dovecot \
    "LP_CA_PEM=$LP_PKI_DIR/ca.pem" \
    "LP_IMAP_HOST=127.0.0.1" \
    "LP_IMAP_PORT=31143" \
    "LP_IMAPS_PORT=31993" \
    "LP_IMAP_NOEXT_PORT=31144" \
    "LP_IMAPS_NOEXT_PORT=31994" \
    "LP_IMAP_USER=$user" \
    "LP_IMAP_PASSWORD=$password" \
    "LP_SUBMISSION_PORT=31525" \
    "LP_DOVECOT_CONF=$(instance_conf main)" \
    "LP_DOVECOT_NOEXT_CONF=$(instance_conf noext)"
  echo "dovecot: IMAP on 127.0.0.1:31143/31993 and 31144/31994 (no MOVE/UIDPLUS)"
  ;;
private-start)
  lp_pki_ensure
  write_conf "$2" "$3" "$4" "" "${5:-}" "${6:-31590}"
  # The daemon must not keep the caller's output open (a test reads it to its end).
  start_instance "$2" "$3" </dev/null >/dev/null 2>"$base/$2/start.err" || { cat "$base/$2/start.err" >&2; exit 1; }
  echo "$(instance_conf "$2")"
  ;;
private-stop)
  stop_instance "$2"
  ;;
private-kill)
  pidfile=$base/$2/run/master.pid
  if lp_pid_alive "$pidfile"; then
    # The master leads its own process group: the whole group dies at once, as in a crash.
    kill -KILL -- "-$(cat "$pidfile")" 2>/dev/null || kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
    for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null || break; sleep 0.1; done
    # A killed master may linger as a zombie that still answers kill -0: forget its pid file so
    # the next start does not take it for a running instance.
    rm -f "$pidfile"
  fi
  ;;
stop)
  stop_instance main
  stop_instance noext
  lp_env_remove dovecot
  ;;
*)
  echo "usage: $0 start|stop|private-start NAME IMAP_PORT IMAPS_PORT|private-stop NAME|private-kill NAME IMAP_PORT" >&2
  exit 2
  ;;
esac
