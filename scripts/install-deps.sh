#!/usr/bin/env bash
# Installs the Debian packages the agent and its tests need; with --agent only what building and
# running the agent needs; with --bench also the tools the benchmarks compare against, with --fuzz
# the compiler of the fuzz build (fuzz/run.sh), with --package the tools that make and check the
# Debian package (scripts/build-deb.sh).
# Idempotent; works as root or through sudo.
set -euo pipefail

usage() { echo "usage: $0 [--agent|--bench|--checks|--fuzz|--package]" >&2; exit 2; }

# What building and running the agent needs (scripts/run-agent.sh installs only these).
agent_packages=(
  # build
  g++ cmake ninja-build pkg-config ccache
  libasio-dev libssl-dev node-llhttp nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev
  libp11-kit-dev libicu-dev qt6-base-dev libpcsclite-dev
  # run: SoftHSM for the demo token; CA certificates for fetching the JWKS over HTTPS
  # (libcurl only recommends them)
  softhsm2 ca-certificates
  # run: NSS's certutil puts the root into the browsers' certificate databases
  libnss3-tools
)
# What the test suite adds (scripts/test.sh installs these too).
test_packages=(
  libgtest-dev libgmock-dev
  # p11-kit's proxy and OpenSC's modules are the distribution modules the tests load; OpenSC
  # loads the PC/SC library at run time, and Debian does not pull it in with opensc
  p11-kit p11-kit-modules opensc libpcsclite1
  # a smart card in a reader: the PC/SC daemon, its virtual reader driver, and Python for the
  # tests' own PIV card behind it; ip (iproute2) brings up the loopback of the reader's network
  # namespace, and a minimal Debian lacks it
  pcscd vsmartcard-vpcd python3-virtualsmartcard iproute2
  # strict chain checks with openssl's and Python's verifiers
  openssl python3
  # a private session bus for the notification tests; the desktop entry's validator
  dbus-daemon desktop-file-utils
  # the integrator kit (browser client, development backend) runs on Node
  nodejs
  # the kit's browser tests drive Debian's Chromium (playwright-core, from npm, talks to it) and
  # Debian's Firefox ESR (over WebDriver BiDi); they download no browser of their own
  chromium firefox-esr
  # the tray icon, its menu and the dashboard on a private X server (Xvfb), with a tray host
  # (trayer), synthetic clicks and keys (xdotool) and the window tree (xwininfo)
  xvfb trayer xdotool x11-utils
  # xvfb-run needs xauth, which xvfb only recommends
  xauth
)
packages=("${agent_packages[@]}" "${test_packages[@]}")
# npm installs the browser tests' drivers. Debian ships it apart from nodejs; a nodejs from
# elsewhere (NodeSource) brings its own and conflicts with Debian's npm package.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
case "${1:-}" in
  "") ;;
  --agent) packages=("${agent_packages[@]}") ;;
  --bench) packages+=(wrk nginx curl openssl procps) ;;  # procps: pgrep
  --checks) packages+=(clang-format) ;;  # CI's format check
  # libFuzzer and the sanitizer runtimes are only recommended by clang
  --fuzz) packages+=(clang libclang-rt-dev) ;;
  # dpkg-shlibdeps computes the package's Depends; CPack finds the programs to give it with file;
  # lintian checks the package
  --package) packages+=(dpkg-dev file lintian) ;;
  *) usage ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: install them as root (apt-get install ${missing[*]}), or install sudo" >&2
    exit 1
  }
  SUDO=(sudo)
fi

# Debian's nginx package enables its web server at boot and starts it on port 80 of every
# interface; the benchmarks run their own nginx on loopback only. So while we install it, a
# runtime mask (gone at the next boot, whatever happens to this script) keeps systemd from
# starting it (invoke-rc.d and deb-systemd-invoke skip masked units), and afterwards it is
# disabled. Without a running systemd nothing starts it in the first place (invoke-rc.d
# blocks when there is no init system or no runlevel). An nginx installed before stays as it was.
installing_nginx=0
[[ " ${missing[*]} " == *" nginx "* ]] && installing_nginx=1
masked=0
unmask() {
  if [ $masked -eq 1 ]; then
    "${SUDO[@]}" systemctl unmask --runtime --quiet nginx.service || true
    masked=0
  fi
}
trap unmask EXIT
if [ $installing_nginx -eq 1 ] && [ -d /run/systemd/system ]; then
  "${SUDO[@]}" systemctl mask --runtime --quiet nginx.service
  masked=1
fi

echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${missing[@]}"

if [ $installing_nginx -eq 1 ]; then
  unmask  # first: disable reads the unit, which the mask hides; nothing starts it from here on
  if command -v systemctl >/dev/null; then
    # Also turns the SysV links off (systemd-sysv-install); works without a running systemd.
    "${SUDO[@]}" systemctl disable --quiet nginx.service
  else
    # No systemd here: turn the SysV links off and drop the link the package made for a systemd
    # that may come later.
    "${SUDO[@]}" update-rc.d nginx disable >/dev/null
    "${SUDO[@]}" rm -f /etc/systemd/system/multi-user.target.wants/nginx.service
  fi
  echo "install-deps: nginx is installed for the benchmarks only; its system service is" \
    "disabled and was not started"
fi
