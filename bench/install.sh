#!/usr/bin/env bash
# Installs the peers and the chart tool that bench/compare.sh runs, from Debian's packages.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(stunnel4 haproxy hitch nginx libnginx-mod-stream socat gnuplot-nox openssl procps util-linux
  libwolfssl-dev linux-perf strace
  python3)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# The peers run under the benchmark only: their packaged services, where a package starts one,
# are not used.
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
