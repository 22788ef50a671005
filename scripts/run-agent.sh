#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent headless on https://127.0.0.1:57601.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
exec "${VELKOR_BUILD_DIR:-build}/src/velkor-agent" --headless "$@"
