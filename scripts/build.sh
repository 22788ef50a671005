#!/usr/bin/env bash
# Configures and builds the project into ./build (or $VELKOR_BUILD_DIR). CMake options given here
# hold for this build only: a later run with other options (or none, as the run and test scripts
# give) configures afresh, so that, say, a sanitizer build does not linger in the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
build_dir="${VELKOR_BUILD_DIR:-build}"
require_writable_build_dir "$build_dir"

options_file="$build_dir/velkor-build-options"
options=""
if [ $# -gt 0 ]; then
  options=$(printf '%q ' "$@")
  options=${options% }
fi
fresh=()
if [ -f "$build_dir/CMakeCache.txt" ]; then
  previous=$(cat "$options_file" 2>/dev/null || echo "(unknown)")
  if [ "$previous" != "$options" ]; then
    echo "build.sh: options differ from the last configuration (was: ${previous:-none};" \
      "now: ${options:-none}); configuring afresh"
    fresh=(--fresh)
  fi
fi
cmake "${fresh[@]}" -S . -B "$build_dir" -G Ninja -DVELKOR_WARNINGS_AS_ERRORS=ON "$@"
printf '%s' "$options" >"$options_file"
cmake --build "$build_dir" -j "$(nproc)"
