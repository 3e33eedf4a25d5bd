#!/usr/bin/env bash
# Makes the certificates and keys that the example configurations name, in examples/pki/
# (or the directory given): a private CA, server and backend certificates it issued, a client
# certificate it issued, and a self-signed client certificate to pin. Existing files are kept.
# Usage: scripts/make-example-pki.sh [DIR]
set -euo pipefail
dir=${1:-"$(dirname "$0")/../examples/pki"}
mkdir -p "$dir"
cd "$dir"
umask 077

ec_key() { [ -s "$1" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
rsa_key() { [ -s "$1" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# issue NAME CN EXTENSIONS: a certificate NAME.crt for NAME.key, signed by the CA.
issue() {
  [ -s "$1.crt" ] && return
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf '%s\n' "basicConstraints=CA:FALSE" "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 365 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ec_key ca.key
[ -s ca.crt ] || openssl req -x509 -new -key ca.key -subj "/CN=kavrik example CA" -days 365 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.crt

ec_key server.key
issue server localhost "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
rsa_key server-rsa.key
issue server-rsa localhost "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
ec_key backend.key
issue backend backend.internal "subjectAltName=DNS:backend.internal
extendedKeyUsage=serverAuth"
ec_key client.key
issue client client "extendedKeyUsage=clientAuth"

ec_key alice.key
[ -s alice.crt ] || openssl req -x509 -new -key alice.key -subj "/CN=alice" -days 365 \
  -addext "extendedKeyUsage=clientAuth" -out alice.crt
chmod 644 ./*.crt
