#!/usr/bin/env bash
# Checks after the README's test command: the format check, and with --sanitizers the unit and
# integration suites built with AddressSanitizer and UndefinedBehaviorSanitizer in a tree of their
# own (build-asan, or $VELKOR_ASAN_BUILD_DIR), then with ThreadSanitizer (build-tsan, or
# $VELKOR_TSAN_BUILD_DIR); --tsan runs only the latter. Expects scripts/test.sh to have run before.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
scripts/install-deps.sh --checks

build_dir="${VELKOR_BUILD_DIR:-build}"
echo "== format check"
cmake -S . -B "$build_dir" >/dev/null  # finds clang-format now that it is installed
cmake --build "$build_dir" --target format-check

mode="${1:-}"
[ "$mode" = --sanitizers ] || [ "$mode" = --tsan ] || exit 0

# sanitizer_suites TITLE DIR SANITIZE [VARIABLE=VALUE ...]: the unit and integration suites built
# with -DVELKOR_SANITIZE=SANITIZE in DIR, run with the sanitizer's settings. Any report fails the
# test that caused it.
sanitizer_suites() {
  local title=$1 dir=$2 sanitize=$3
  shift 3
  echo "== unit and integration suites under $title ($dir)"
  cmake -S . -B "$dir" -G Ninja -DVELKOR_SANITIZE="$sanitize" -DVELKOR_WARNINGS_AS_ERRORS=ON \
    -DVELKOR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target velkor_unit_tests velkor_integration_tests
  env "$@" ctest --test-dir "$dir" -L 'unit|integration' --output-on-failure -j "$(nproc)" \
    --timeout 600
}

if [ "$mode" = --sanitizers ]; then
  sanitizer_suites ASan/UBSan "${VELKOR_ASAN_BUILD_DIR:-build-asan}" ON \
    ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
fi
# A data race or lock-order inversion ends the test that caused it (exit code 66). The
# suppressions name only reports from inside third-party libraries built without the sanitizer.
sanitizer_suites ThreadSanitizer "${VELKOR_TSAN_BUILD_DIR:-build-tsan}" thread \
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}"
