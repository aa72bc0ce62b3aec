#!/usr/bin/env bash
# Installs what is missing, builds, prepares run/ and starts vessikd on the loopback example,
# with the demo's configuration service beside it (block 42, a one-minute quiz that starts a
# few seconds after the server and then again every 90 s). Ctrl-C (or SIGTERM) stops both; the
# server stops cleanly. Extra arguments go to vessikd.
#
# The ports are those of examples/loopback/ports.env; an environment variable of the same name
# overrides each (VESSIK_HTTP_PORT=9080 ./scripts/run.sh). They are written into run/server.xml,
# a copy of examples/loopback/server.xml, which the server runs on.
set -euo pipefail
cd "$(dirname "$0")/.."

while IFS='=' read -r name value; do
  case $name in '' | \#*) continue ;; esac
  value=${!name:-$value}
  if [[ ! $value =~ ^[0-9]{1,5}$ ]] || ((10#$value == 0 || 10#$value > 65535)); then
    echo "run: $name must be a port number, not '$value'" >&2
    exit 2
  fi
  export "$name=$((10#$value))"
done <examples/loopback/ports.env

bash scripts/setup.sh

build=${VESSIK_BUILD_DIR:-build/release}  # the README's release build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vessikd

mkdir -p run/logs/temp run/logs/events run/logs/otf run/logs/errors run/atvef run/tls

# A throw-away certificate authority and server certificate for loopback only; the key is
# encrypted with the pass phrase that examples/loopback/server.xml names.
tls=run/tls
if [ ! -f "$tls/ca.crt" ] || [ ! -f "$tls/server.crt" ] || [ ! -f "$tls/server.key" ]; then
  echo "run: making TLS files in $tls"
  umask 077
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=Vessik loopback CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -subj "/CN=127.0.0.1" -passout pass:loopback-only \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  openssl x509 -req -days 365 -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/server.crt" 2>/dev/null
  rm -f "$tls/server.csr"
fi
# The certificate of scripts/console.py, the operators' console, from the same authority.
if [ ! -f "$tls/console.crt" ] || [ ! -f "$tls/console.key" ]; then
  umask 077
  openssl req -newkey rsa:2048 -nodes -subj "/CN=loopback console" \
    -keyout "$tls/console.key" -out "$tls/console.csr" 2>/dev/null
  openssl x509 -req -days 365 -in "$tls/console.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/console.crt" 2>/dev/null
  rm -f "$tls/console.csr"
fi

# The example's listeners and service URLs on the ports above.
sed -e "s|\(<coord-client-interface [^>]*port=\"\)[0-9]*|\1$VESSIK_COORD_PORT|" \
    -e "s|\(<ovdss-interface [^>]*port=\"\)[0-9]*|\1$VESSIK_OVDSS_PORT|" \
    -e "s|\(<passive-server-interface [^>]*port=\"\)[0-9]*|\1$VESSIK_PASSIVE_PORT|" \
    -e "s|\(<management-interface [^>]*port=\"\)[0-9]*|\1$VESSIK_MGMT_PORT|" \
    -e "s|\(<communication-interface [^>]*port=\"\)[0-9]*|\1$VESSIK_COMM_PORT|" \
    -e "s|http://127\.0\.0\.1:[0-9]*/|http://127.0.0.1:$VESSIK_SERVICE_PORT/|" \
    examples/loopback/server.xml >run/server.xml
echo "run: viewers on 127.0.0.1:$VESSIK_COMM_PORT (python3 scripts/watch.py), consoles on" \
  "127.0.0.1:$VESSIK_MGMT_PORT (python3 scripts/console.py); ports in examples/loopback/ports.env"

python3 scripts/demo_service.py --port "$VESSIK_SERVICE_PORT" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
"$build/bin/vessikd" --config run/server.xml --listen "127.0.0.1:$VESSIK_HTTP_PORT" \
  --trace-dir run/logs "$@" &
server=$!
# Ctrl-C and SIGTERM go to the server, which stops cleanly; the service goes with this script.
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
# A signal interrupts the first wait: wait again for the server's own end.
if kill -0 "$server" 2>/dev/null; then wait "$server" || status=$?; fi
exit "$status"
