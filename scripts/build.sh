#!/usr/bin/env bash
# Configures and builds kavrik. Usage: scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIK_WERROR=ON "$@" >/dev/null
ninja -C "$dir"
