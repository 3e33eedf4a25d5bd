#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking kavrik needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  g++ clang clang-14 libclang-rt-14-dev clang-format clang-tidy
  libssl-dev openssl libasio-dev nlohmann-json3-dev
  groff-base lintian dpkg-dev systemd logrotate
  libgtest-dev googletest
  python3 python3-pytest python3-jsonschema
  procps iproute2 util-linux libcap2-bin strace curl socat haproxy stunnel4
  hitch nginx libnginx-mod-stream gnuplot-nox prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
