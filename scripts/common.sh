# shellcheck shell=sh
# Sourced by the project's scripts (POSIX sh).

# Building or running through sudo leaves a root-owned build folder behind and puts the agent's
# files under /root, so refuse; the scripts ask for sudo themselves where they install packages.
refuse_sudo() {
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    echo "$(basename "$0"): do not run this through sudo; run it as $SUDO_USER." >&2
    echo "It builds and runs as you, and asks for sudo itself only to install packages." >&2
    exit 1
  fi
}

# A build folder left by an earlier run through sudo cannot be written by the user.
require_writable_build_dir() {  # folder
  if [ -e "$1" ] && [ ! -w "$1" ]; then
    echo "$(basename "$0"): $1 is not writable by you (left by a run through sudo?);" \
      "remove it with: sudo rm -rf $1" >&2
    exit 1
  fi
}

# ccache hashes paths relative to the checkout, and not the build folder of a -g build, so that
# another clone or work tree of the same sources reuses its objects.
CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_BASEDIR CCACHE_NOHASHDIR
