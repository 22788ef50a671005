#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and its benchmarks need.
# Idempotent; works as root or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache clang-format
  libasio-dev libssl-dev node-llhttp nlohmann-json3-dev libcurl4-openssl-dev
  libpcre2-dev libp11-kit-dev libicu-dev qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  softhsm2 opensc p11-kit p11-kit-modules libnss3-tools openssl curl
  wrk nginx
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
