#!/usr/bin/env bash
# Installs what is missing, builds kavrik and runs every test (unit and end-to-end) with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build/release
ctest --test-dir build/release --output-on-failure -j "$(nproc)"
