#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. The end-to-end tests run their
# agents on free ports of their own, so the suite also passes beside a running agent.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
scripts/install-deps.sh
scripts/build.sh
build_dir="${VELKOR_BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300
