#!/usr/bin/env bash
# Installs what is missing, builds the kavrik program (not the tests) into build/release and runs
# the example tunnel of examples/tls.json in the foreground: TLS on 127.0.0.1:8443 in front of a
# small plain web server on 127.0.0.1:8080 (see scripts/example-tunnel.sh). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release kavrik
exec scripts/example-tunnel.sh build/release/kavrik examples/tls.json
