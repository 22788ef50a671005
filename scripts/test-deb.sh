#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it put where, and takes it off again:
# `apt-get install ./velkor-agent_*.deb`, `velkor-agent --version` from /usr/bin, the files
# `dpkg -L` lists against packaging/deb/installed-files, then remove and purge leave none of them.
# For a test machine (CI runs it as root); builds the package with scripts/build-deb.sh unless
# one is given:
#   scripts/test-deb.sh [path/to/velkor-agent_<version>_<arch>.deb]
# A velkor-agent installed before is purged first. Whatever happens, the package and the
# packages its installation brought in are purged again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-deb.sh: run as root: it installs the package and removes it again" >&2
  exit 1
fi

package=velkor-agent
expected_list="$repo/packaging/deb/installed-files"
# Another apt on the machine holds its lock for a while; wait for it instead of failing.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=600)

if [ $# -gt 0 ]; then
  deb=$(realpath "$1")
else
  # The build runs as the user who called sudo, if any (build-deb.sh refuses sudo). It leaves
  # exactly one package in its folder.
  build=(scripts/build-deb.sh)
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    build=(runuser -u "$SUDO_USER" -- scripts/build-deb.sh)
  fi
  "${build[@]}"
  debs=("${VELKOR_DEB_BUILD_DIR:-build-deb}"/velkor-agent_*.deb)
  deb=$(realpath "${debs[0]}")
fi
[ -f "$deb" ] || { echo "test-deb.sh: no package at '$deb'" >&2; exit 1; }

work=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# dpkg's state of the package: "install ok installed", "deinstall ok config-files", or empty
# when dpkg does not know it.
package_status() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true; }
# apt first (it waits for another apt's lock); dpkg itself where apt cannot resolve the package.
purge_package() {
  "${apt_get[@]}" purge "$package" >/dev/null || dpkg --purge "$package"
}
installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

# Runs on every exit: the package goes, and so do the packages that came in with it and were not
# installed before, so that a failure halfway leaves the machine as it was.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$(package_status)" ]; then
    echo "test-deb.sh: purging $package"
    purge_package || status=1
  fi
  if [ -s "$work/brought-in" ]; then
    local leftover
    leftover=$(installed_packages | comm -12 - "$work/brought-in" | tr '\n' ' ')
    if [ -n "$leftover" ]; then
      echo "test-deb.sh: purging what the installation brought in: $leftover"
      # shellcheck disable=SC2086  # one word per package
      "${apt_get[@]}" purge $leftover >/dev/null || status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== package $deb"
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$name" = "$package" ] || fail "the package is named '$name', not $package"
[ "$arch" = "$(dpkg --print-architecture)" ] ||
  fail "the package is for '$arch', this machine is $(dpkg --print-architecture)"
[ "$(basename "$deb")" = "${package}_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not ${package}_${version}_${arch}.deb"

if [ -n "$(package_status)" ]; then
  echo "== purging the $package installed before"
  purge_package
fi

# What apt will add besides the package: exactly these are purged again at the end.
installed_packages >"$work/before"
"${apt_get[@]}" --no-install-recommends -s install "$deb" |
  awk '$1 == "Inst" { print $2 }' | grep -vx "$package" | sort >"$work/would-add" || true
comm -13 "$work/before" "$work/would-add" >"$work/brought-in"

# Anything named after the agent in the system's folders, also what no package lists (made by
# a maintainer script, say): whatever is new after the purge was left behind.
agent_paths() {
  find /etc /usr /var/lib /opt -xdev -name '*velkor*' 2>/dev/null | sort
}
agent_paths >"$work/agent-paths-before"

sort -u "$expected_list" >"$work/expected"
# Folders the package will create: they must be gone again after the purge.
: >"$work/new-folders"
while read -r file; do
  folder=$(dirname "$file")
  while [ "$folder" != / ] && [ ! -e "$folder" ]; do
    echo "$folder" >>"$work/new-folders"
    folder=$(dirname "$folder")
  done
done <"$work/expected"
sort -u -o "$work/new-folders" "$work/new-folders"

echo "== apt-get install $deb"
"${apt_get[@]}" --no-install-recommends install "$deb"
[ "$(package_status)" = "install ok installed" ] ||
  fail "after the install dpkg says '$(package_status)'"

echo "== installed files"
dpkg -L "$package" | grep -vx '/\.' | sort -u >"$work/listed"
: >"$work/listed-files"
: >"$work/listed-folders"
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    echo "$path" >>"$work/listed-folders"
  else
    echo "$path" >>"$work/listed-files"
  fi
done <"$work/listed"
if ! diff -u "$work/expected" "$work/listed-files"; then
  fail "dpkg -L does not list exactly the files of $expected_list (- expected, + listed)"
fi
# Every folder of the package holds one of its files: no stray empty folders.
while read -r folder; do
  grep -q "^$folder/" "$work/listed-files" || fail "the package installs an empty folder $folder"
done <"$work/listed-folders"
while read -r file; do
  [ -e "$file" ] || fail "listed but not on disk: $file"
done <"$work/listed-files"

# Everything under /etc is a configuration file, and nothing else is.
dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF { print $1 }' | sort >"$work/conffiles"
grep '^/etc/' "$work/listed-files" | diff -u - "$work/conffiles" >/dev/null ||
  fail "configuration files ($(tr '\n' ' ' <"$work/conffiles")) are not exactly the files in /etc"

echo "== dependencies"
depends=$(dpkg-query -W -f='${Depends}' "$package")
echo "Depends: $depends"
# Computed from the binary (versioned C library and Qt) plus the programs the agent runs.
for needed in 'libc6 (>= ' 'libqt6core6' 'libssl3' 'libnss3-tools' 'ca-certificates'; do
  [[ ", $depends" == *", $needed"* ]] || fail "Depends has no '$needed'"
done

echo "== the installed agent"
[ "$(command -v velkor-agent)" = /usr/bin/velkor-agent ] ||
  fail "velkor-agent on PATH is '$(command -v velkor-agent || true)', not /usr/bin/velkor-agent"
reported=$(/usr/bin/velkor-agent --version) || fail "velkor-agent --version failed"
echo "$reported"
[[ "$reported" =~ ^Velkor\ Agent\ ${version//./\\.}\ \(build\ [0-9]+\)$ ]] ||
  fail "velkor-agent --version says '$reported', the package is $version"
# What the desktop and systemd start is the installed binary, and the icon they show is there.
for entry in /etc/xdg/autostart/velkor-agent.desktop /usr/share/applications/velkor-agent.desktop; do
  grep -qx 'Exec=/usr/bin/velkor-agent' "$entry" || fail "$entry does not start /usr/bin/velkor-agent"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$entry names icon '$icon', not installed"
done
grep -qx 'ExecStart=/usr/bin/velkor-agent --headless' /usr/lib/systemd/user/velkor-agent.service ||
  fail "the user unit does not start /usr/bin/velkor-agent --headless"

echo "== apt-get remove"
"${apt_get[@]}" remove "$package"
[ "$(package_status)" = "deinstall ok config-files" ] ||
  fail "after remove dpkg says '$(package_status)'"
# Configuration files stay until the purge, as dpkg keeps them; nothing else may.
while read -r file; do
  if grep -qx "$file" "$work/conffiles"; then
    [ -e "$file" ] || fail "remove took the configuration file $file (only purge should)"
  else
    if [ -e "$file" ] || [ -L "$file" ]; then fail "left behind by remove: $file"; fi
  fi
done <"$work/expected"

echo "== apt-get purge"
# (A package without configuration files is gone after the remove already.)
[ -z "$(package_status)" ] || "${apt_get[@]}" purge "$package"
[ -z "$(package_status)" ] || fail "after purge dpkg still says '$(package_status)'"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "left behind by purge: $path"; fi
done < <(cat "$work/expected" "$work/new-folders")
agent_paths | comm -13 "$work/agent-paths-before" - >"$work/agent-paths-left"
[ ! -s "$work/agent-paths-left" ] ||
  fail "left behind by purge: $(tr '\n' ' ' <"$work/agent-paths-left")"

if [ "$failures" -ne 0 ]; then
  echo "test-deb.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "test-deb.sh: $package $version installed, checked and removed without leftovers"
