#!/usr/bin/env bash
# Runs clang-tidy with the checks and the naming rule of .clang-tidy over every source file of
# src/, and fails on any diagnostic placed in src/ (warnings are errors). Diagnostics that the
# static analyser places inside a library's own header (Asio's coroutine frames) are printed but
# do not fail the run: they are about code kavrik does not own.
# Usage: scripts/tidy.sh [BUILD_DIR]   (default build/release; configured first when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
if [ ! -f "$dir/compile_commands.json" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIK_WERROR=ON >/dev/null
fi
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The files are named by a pattern anchored at this checkout's src/, so a clone whose path
# holds "src/" elsewhere still checks only its own sources.
src=$(pwd)/src/
"$tidy" -p "$dir" -quiet -j "$(nproc)" "^${src//./\\.}" >"$out" 2>&1 || true
# Colour codes off, so that the locations can be read.
sed -i 's/\x1b\[[0-9;]*m//g' "$out"
if grep -E "^${src//./\\.}[^:]+:[0-9]+:[0-9]+: (warning|error):" "$out" >/dev/null; then
  grep -E -A6 "^${src//./\\.}[^:]+:[0-9]+:[0-9]+: (warning|error):" "$out"
  echo "tidy: clang-tidy found the diagnostics above in src/" >&2
  exit 1
fi
if grep -E "^[^ ]+:[0-9]+:[0-9]+: error:" "$out" >/dev/null; then
  grep -E "^[^ ]+:[0-9]+:[0-9]+: error:" "$out"
  echo "tidy: clang-tidy could not read a source file" >&2
  exit 1
fi
echo "tidy: src/ is clean"
