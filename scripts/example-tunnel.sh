#!/usr/bin/env bash
# Runs a built kavrik in the foreground on an example configuration, with the backend its first
# tunnel dials: a small plain web server on 127.0.0.1 that serves only the www/ folder next to
# the configuration. Makes the examples' certificates (examples/make-pki.sh), the self-signed one
# for localhost among them, in the pki/ folder next to the configuration when it has none. Stop
# it with Ctrl-C.
# Usage: scripts/example-tunnel.sh KAVRIK CONFIG
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 KAVRIK CONFIG" >&2
  exit 1
fi
kavrik=$1
config=$2
dir=$(dirname "$config")
pki=$dir/pki

if [ ! -s "$pki/localhost.crt" ] || [ ! -s "$pki/localhost.key" ]; then
  "$(dirname "$0")/../examples/make-pki.sh" "$pki" >/dev/null
fi

read -r listen_port backend_port < <(/usr/bin/python3 -c '
import json, sys
tunnel = json.load(open(sys.argv[1]))["tunnels"][0]
print(tunnel["listen"]["port"], tunnel["connect"]["port"])' "$config")

# The backend writes one line once it listens; kavrik starts only then.
exec {served}< <(exec /usr/bin/python3 -u -m http.server "$backend_port" --bind 127.0.0.1 \
  --directory "$dir/www" 2>/dev/null)
backend=$!
trap 'kill "$backend" 2>/dev/null || true' EXIT
if ! read -r -u "$served" _; then
  echo "The backend web server could not listen on 127.0.0.1:$backend_port (is the port in use?)" >&2
  exit 1
fi
exec {served}<&-

cat <<MSG
Backend: plain HTTP on 127.0.0.1:$backend_port serving $dir/www. kavrik: TLS on 127.0.0.1:$listen_port.
Try it from another terminal:
    curl --cacert $pki/localhost.crt https://localhost:$listen_port/
    openssl s_client -brief -connect 127.0.0.1:$listen_port -servername localhost -CAfile $pki/localhost.crt < /dev/null
MSG
"$kavrik" --foreground --config "$config"
