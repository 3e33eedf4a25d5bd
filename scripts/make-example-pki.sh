#!/usr/bin/env bash
# Makes the certificates and keys that the example configurations name, in examples/pki/ (or the
# directory given), with the script that the examples carry (and the package installs beside
# them). Usage: scripts/make-example-pki.sh [DIR]
set -euo pipefail
examples="$(dirname "$0")/../examples"
exec "$examples/make-pki.sh" "${1:-$examples/pki}"
