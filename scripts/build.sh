#!/usr/bin/env bash
# Configures and builds the project into ./build (or $VELKOR_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VELKOR_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DVELKOR_WARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build_dir" -j "$(nproc)"
