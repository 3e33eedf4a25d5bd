#!/usr/bin/env bash
# Installs what is missing, builds kavrik, starts a small local web server as the backend and
# runs kavrik in the foreground on examples/plain.json. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release

# The backend: a plain HTTP server on 127.0.0.1:8080 serving the examples folder.
/usr/bin/python3 -m http.server 8080 --bind 127.0.0.1 --directory examples >/dev/null 2>&1 &
backend=$!
trap 'kill $backend 2>/dev/null || true' EXIT

echo "Backend on 127.0.0.1:8080; kavrik listens on 127.0.0.1:8000."
echo "Try it from another terminal:  curl http://127.0.0.1:8000/plain.json"
build/release/kavrik --foreground --config examples/plain.json
