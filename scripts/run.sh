#!/usr/bin/env bash
# Installs what is missing, builds, prepares run/ and starts vessikd on the loopback example,
# with the demo's configuration service beside it (block 42, a one-minute quiz that starts a
# few seconds after the server and then again every 90 s). Ctrl-C (or SIGTERM) stops both; the
# server stops cleanly. Extra arguments go to vessikd.
set -euo pipefail
cd "$(dirname "$0")/.."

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

python3 scripts/demo_service.py --port 8090 &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
"$build/bin/vessikd" --config examples/loopback/server.xml --trace-dir run/logs "$@" &
server=$!
# Ctrl-C and SIGTERM go to the server, which stops cleanly; the service goes with this script.
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
# A signal interrupts the first wait: wait again for the server's own end.
if kill -0 "$server" 2>/dev/null; then wait "$server" || status=$?; fi
exit "$status"
