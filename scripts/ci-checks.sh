#!/usr/bin/env bash
# Checks after the README's test command: the format check, and with --sanitizers the unit and
# integration suites built with AddressSanitizer and UndefinedBehaviorSanitizer in a tree of their
# own (build-asan, or $VELKOR_ASAN_BUILD_DIR). Expects scripts/test.sh to have run before.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
scripts/install-deps.sh --checks

build_dir="${VELKOR_BUILD_DIR:-build}"
echo "== format check"
cmake -S . -B "$build_dir" >/dev/null  # finds clang-format now that it is installed
cmake --build "$build_dir" --target format-check

[ "${1:-}" = --sanitizers ] || exit 0

asan_dir="${VELKOR_ASAN_BUILD_DIR:-build-asan}"
echo "== unit and integration suites under ASan/UBSan ($asan_dir)"
cmake -S . -B "$asan_dir" -G Ninja -DVELKOR_SANITIZE=ON -DVELKOR_WARNINGS_AS_ERRORS=ON \
  -DVELKOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan_dir" -j "$(nproc)" --target velkor_unit_tests velkor_integration_tests
# Any sanitizer report fails the test that caused it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
ctest --test-dir "$asan_dir" -L 'unit|integration' --output-on-failure -j "$(nproc)" --timeout 600
