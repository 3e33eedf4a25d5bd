#!/usr/bin/env bash
# Configures and builds kavrik. Usage: scripts/build.sh [BUILD_DIR] [arguments...]
# Arguments that begin with "-" go to cmake (-DKAVRIK_SANITIZE=ON); the others name the targets
# to build (kavrik), by default every target, the tests included.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
cmake_args=()
targets=()
for arg in "$@"; do
  if [[ $arg == -* ]]; then
    cmake_args+=("$arg")
  else
    targets+=("$arg")
  fi
done
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIK_WERROR=ON \
  "${cmake_args[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"
