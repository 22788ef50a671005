#!/bin/sh
# Runs one of the browser tests, or with --install installs their npm packages (playwright-core,
# which drives the system's Chromium and downloads no browser) from package-lock.json into
# MODULES_DIR.
#   run.sh --install MODULES_DIR
#   run.sh MODULES_DIR NODE TEST_FILE
# Without Chromium each is reported as skipped (exit status 77), with the reason.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
chromium=${VELKOR_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: $chromium is not installed (scripts/install-deps.sh installs chromium)"
  exit 77
fi

if [ "${1:-}" = "--install" ]; then
  prefix=$2
  mkdir -p "$prefix"
  cp "$here/package.json" "$here/package-lock.json" "$prefix/"
  if ! command -v npm >/dev/null; then
    echo "npm is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  # The cache stays in the build folder: the tests may run as a user without a writable HOME.
  exec npm ci --prefix "$prefix" --cache "$prefix/.npm-cache" --no-audit --no-fund \
    --prefer-offline --loglevel=warn
fi

modules=$1/node_modules
if [ ! -f "$modules/playwright-core/package.json" ]; then
  echo "playwright-core is missing from $modules: the test IntegratorKit.browser-packages" \
    "installs it (ctest runs it first)" >&2
  exit 1
fi
VELKOR_CHROMIUM=$chromium VELKOR_BROWSER_TEST_MODULES=$modules exec "$2" --test "$3"
