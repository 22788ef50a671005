#!/usr/bin/env bash
# Builds the Debian package velkor-agent_<version>_<arch>.deb from this tree and checks it with
# lintian: a Release build without tests or benchmarks, installed under /usr, in ./build-deb (or
# $VELKOR_DEB_BUILD_DIR). Installs what it needs first. The package's path is the last line of
# the output; `scripts/test-deb.sh` installs and removes it on a test machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
scripts/install-deps.sh --package
build_dir="${VELKOR_DEB_BUILD_DIR:-build-deb}"
require_writable_build_dir "$build_dir"

# -O2 as Debian builds its packages (dpkg-buildflags) rather than CMake's -O3 for Release, at
# which GCC 12 reports false overlaps in std::string's inlined copies (-Wrestrict).
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF -DVELKOR_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir" -j "$(nproc)"

rm -f "$build_dir"/velkor-agent_*.deb
(cd "$build_dir" && cpack -G DEB)
debs=("$build_dir"/velkor-agent_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "build-deb.sh: cpack made no single velkor-agent_*.deb in $build_dir" >&2
  exit 1
fi
deb="${debs[0]}"

echo "== lintian"
# Errors fail the build; warnings and notes are shown. lintian warns when it runs as root,
# which CI does; that is not about the package.
lintian --fail-on error --display-info --tag-display-limit 0 "$deb"
echo "build-deb.sh: built and checked"
realpath "$deb"
