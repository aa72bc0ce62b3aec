#!/bin/sh
# Test certificates in directory $1: an authority "ca" with a server certificate (its key also
# locked with pass phrase $2 as server-locked.key), a console certificate and a subscriber
# certificate, and another authority "other-ca" with a console certificate of its own
# ("stranger"). PEM files: <name>.pem and <name>.key.
set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
authority() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 2 -out "$1.pem"
}
issue() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -out "$1.pem" 2>/dev/null
}
authority ca
authority other-ca
issue server ca
issue console ca
issue subscriber ca
issue stranger other-ca
openssl pkey -in server.key -aes256 -passout "pass:${2:-unused}" -out server-locked.key
