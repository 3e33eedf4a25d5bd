#!/bin/sh
# Makes the certificates and keys that the example configurations name, in the pki/ folder
# beside this script (or the directory given): a private CA, server and backend certificates
# it issued, a client certificate it issued, a self-signed client certificate to pin, and the
# self-signed certificate for localhost of tls.json. Existing files are kept.
# Usage: make-pki.sh [DIR]
set -eu
dir=${1:-"$(dirname "$0")/pki"}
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

# tls.json's certificate is its own trust anchor: curl --cacert pki/localhost.crt ...
ec_key localhost.key
[ -s localhost.crt ] || openssl req -x509 -new -key localhost.key -subj "/CN=localhost" \
  -days 365 -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out localhost.crt
chmod 644 ./*.crt
