# Shared by the test-server scripts (sourced, not run): state directory, test CA and the env file
# that the integration tests read. Never used by the program itself.
LP_SERVERS_DIR=${LP_SERVERS_DIR:-/tmp/lumenpost-servers}
LP_PKI_DIR=$LP_SERVERS_DIR/pki

# Creates the test CA and a server certificate for localhost, 127.0.0.1 and ::1 once.
lp_pki_ensure() {
  mkdir -p "$LP_PKI_DIR"
  local d=$LP_PKI_DIR
  if [ -s "$d/server.pem" ] && [ -s "$d/ca.pem" ]; then return 0; fi
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=LumenPost Test CA" -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    </dev/null >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" </dev/null >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 3650 \
    -extfile "$d/server.ext" -out "$d/server.pem" </dev/null >/dev/null 2>&1
  chmod 0644 "$d"/*.pem
  chmod 0640 "$d"/*.key
}

# Writes one fragment of the env file and rebuilds the combined file.
lp_env_write() {
  local name=$1
  shift
  mkdir -p "$LP_SERVERS_DIR/env.d"
  printf '%s\n' "$@" >"$LP_SERVERS_DIR/env.d/$name.env"
  # Renamed into place: tests read the env file while another "start" may rewrite it.
  cat "$LP_SERVERS_DIR"/env.d/*.env >"$LP_SERVERS_DIR/env.tmp.$$" 2>/dev/null || true
  mv "$LP_SERVERS_DIR/env.tmp.$$" "$LP_SERVERS_DIR/env"
}

lp_env_remove() {
  rm -f "$LP_SERVERS_DIR/env.d/$1.env"
  if ls "$LP_SERVERS_DIR"/env.d/*.env >/dev/null 2>&1; then
    cat "$LP_SERVERS_DIR"/env.d/*.env >"$LP_SERVERS_DIR/env"
  else
    rm -f "$LP_SERVERS_DIR/env"
  fi
}

# Waits until a TCP port on 127.0.0.1 accepts connections (at most ~10 s).
lp_wait_port() {
  local port=$1 i
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $port did not open" >&2
  return 1
}

lp_pid_alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
