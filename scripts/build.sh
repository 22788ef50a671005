#!/usr/bin/env bash
# Configures and builds the project into ./build (or $VELKOR_BUILD_DIR). `--target NAME` (may be
# repeated, before any CMake option) builds only those targets. CMake options given here hold for
# this build only: a later run with other options (or none, as the run and test scripts give)
# configures afresh, so that, say, a sanitizer build does not linger in the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
build_dir="${VELKOR_BUILD_DIR:-build}"
require_writable_build_dir "$build_dir"

targets=()
while [ $# -ge 2 ] && [ "$1" = --target ]; do
  targets+=(--target "$2")
  shift 2
done

options_file="$build_dir/velkor-build-options"
options=""
if [ $# -gt 0 ]; then
  options=$(printf '%q ' "$@")
  options=${options% }
fi
# The test suite is configured only where GoogleTest is installed (the run script does not install
# it); the configuration is redone once it appears.
configuration="$options"
[ -e /usr/include/gtest/gtest.h ] && configuration="$configuration (tests)"

fresh=()
configure=1
if [ -f "$build_dir/CMakeCache.txt" ]; then
  previous=$(cat "$options_file" 2>/dev/null || echo "(unknown)")
  if [ "$previous" = "$configuration" ]; then
    # Ninja configures again by itself when a CMake file changed.
    configure=0
  elif [ "${previous% (tests)}" != "$options" ]; then
    echo "build.sh: options differ from the last configuration (was: ${previous:-none};" \
      "now: ${options:-none}); configuring afresh"
    fresh=(--fresh)
  fi
fi
if [ $configure -eq 1 ]; then
  cmake "${fresh[@]}" -S . -B "$build_dir" -G Ninja -DVELKOR_WARNINGS_AS_ERRORS=ON "$@"
  printf '%s' "$configuration" >"$options_file"
fi
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
