#!/usr/bin/env bash
# Installs what is missing, builds kavrik, makes a self-signed certificate for localhost, starts a
# small local web server as the backend and runs kavrik in the foreground on examples/tls.json:
# TLS on 127.0.0.1:8443 in front of plain HTTP on 127.0.0.1:8080. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release

pki=examples/pki
if [ ! -s "$pki/localhost.crt" ] || [ ! -s "$pki/localhost.key" ]; then
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$pki/localhost.key" -out "$pki/localhost.crt" 2>/dev/null
  chmod 600 "$pki/localhost.key"
fi

# The backend: a plain HTTP server on 127.0.0.1:8080 serving the examples folder.
/usr/bin/python3 -m http.server 8080 --bind 127.0.0.1 --directory examples >/dev/null 2>&1 &
backend=$!
trap 'kill $backend 2>/dev/null || true' EXIT

cat <<MSG
Backend: plain HTTP on 127.0.0.1:8080. kavrik: TLS on 127.0.0.1:8443 with $pki/localhost.crt.
Try it from another terminal:
    curl --cacert $pki/localhost.crt https://localhost:8443/tls.json
    openssl s_client -connect 127.0.0.1:8443 -servername localhost -CAfile $pki/localhost.crt
MSG
build/release/kavrik --foreground --config examples/tls.json
