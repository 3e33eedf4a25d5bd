#!/usr/bin/env bash
# The full form of the stress suite (10,000 connections per tunnel kind, 1,500 at once, and
# 2,000 TLS relays at once for the memory figures); its figures go into docs/reliability.md.
# Usage: tests/stress/full.sh [BUILD_DIR]   (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/release}
scripts/build.sh "$dir"
exec /usr/bin/python3 tests/stress/stress.py --full --kavrik "$dir/kavrik" \
  --tool "$dir/tests/stress/kavrik_stress"
