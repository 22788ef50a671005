#!/bin/sh
# Runs one of the browser tests, or with --install installs their npm packages (playwright-core,
# which drives the system's Chromium and Firefox ESR and downloads no browser) from
# package-lock.json into MODULES_DIR.
#   run.sh --install MODULES_DIR
#   run.sh MODULES_DIR NODE TEST_FILE chromium|firefox
# Reported as skipped (exit status 77), with the reason: a test whose browser is not installed,
# and every test when the packages can neither be fetched nor be found in npm's cache (offline).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
chromium=${VELKOR_CHROMIUM:-/usr/bin/chromium}
firefox=${VELKOR_FIREFOX:-/usr/bin/firefox-esr}

if [ "${1:-}" = "--install" ]; then
  prefix=$2
  unavailable=$prefix/packages-unavailable
  if [ ! -x "$chromium" ] && [ ! -x "$firefox" ]; then
    echo "skipped: neither $chromium nor $firefox is installed (scripts/install-deps.sh installs" \
      "chromium and firefox-esr)"
    exit 77
  fi
  mkdir -p "$prefix"
  rm -f "$unavailable"
  cp "$here/package.json" "$here/package-lock.json" "$prefix/"
  if ! command -v npm >/dev/null; then
    echo "npm is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  # The cache stays in the build folder: the tests may run as a user without a writable HOME.
  log=$prefix/npm-ci.log
  if npm ci --prefix "$prefix" --cache "$prefix/.npm-cache" --no-audit --no-fund \
    --prefer-offline --loglevel=warn >"$log" 2>&1; then
    cat "$log"
    exit 0
  fi
  cat "$log"
  # Offline, with nothing cached: the tests say what they could not test instead of failing.
  # Any other failure (a broken lockfile, a full disk) is a failure.
  code=$(sed -n 's/^npm \(ERR!\|error\) code \(E[A-Z_]*\)$/\2/p' "$log" | head -n 1)
  case "$code" in
    ENOTFOUND | EAI_AGAIN | ECONNREFUSED | ECONNRESET | ETIMEDOUT | ENETUNREACH | EHOSTUNREACH | \
      ENOTCACHED | ERR_SOCKET_TIMEOUT)
      echo "the browser tests' npm packages (playwright-core) cannot be fetched ($code) and are" \
        "not in npm's cache" >"$unavailable"
      echo "skipped: $(cat "$unavailable")"
      exit 77
      ;;
  esac
  exit 1
fi

modules=$1/node_modules
case "$4" in
  chromium) browser=$chromium; package=chromium ;;
  firefox) browser=$firefox; package=firefox-esr ;;
  *) echo "usage: run.sh MODULES_DIR NODE TEST_FILE chromium|firefox" >&2; exit 2 ;;
esac
if [ ! -x "$browser" ]; then
  echo "skipped: $browser is not installed (scripts/install-deps.sh installs $package)"
  exit 77
fi
if [ ! -f "$modules/playwright-core/package.json" ]; then
  if [ -f "$1/packages-unavailable" ]; then
    echo "skipped: $(cat "$1/packages-unavailable")"
    exit 77
  fi
  echo "playwright-core is missing from $modules: the test IntegratorKit.browser-packages" \
    "installs it (ctest runs it first)" >&2
  exit 1
fi
VELKOR_CHROMIUM=$chromium VELKOR_FIREFOX=$firefox VELKOR_BROWSER_TEST_MODULES=$modules \
  exec "$2" --test "$3"
