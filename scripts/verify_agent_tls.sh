#!/bin/sh
# Checks what a browser needs to reach the agent over HTTPS, one line per item:
#   - the agent's root CA trusted in each NSS database of the user (Chromium, Firefox profiles),
#   - the root CA trusted by the system store (OpenSSL's default verify paths: SSL_CERT_FILE and
#     SSL_CERT_DIR steer it),
#   - the agent answering on 127.0.0.1:$VELKOR_AGENT_PORT (default 57601) with a certificate that
#     chains to that root CA,
#   - the agent's host name resolving to 127.0.0.1 (getent hosts, or VELKOR_HOSTS_FILE).
# Files are found as the agent finds them (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME). Each failing
# line says what to run; the exit status is 1 when anything fails.
#
#   scripts/verify_agent_tls.sh        (VELKOR_AGENT_HOST overrides the host name velkor-agent.local)
set -u

nickname="Velkor Agent Local Root CA"
host="${VELKOR_AGENT_HOST:-velkor-agent.local}"
port="${VELKOR_AGENT_PORT:-57601}"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
root="$data_home/VelkorAgent/tls/root-ca.crt.pem"
failures=0

ok() { echo "OK    $1"; }
fail() {  # what, why and what to run
  echo "FAIL  $1: $2"
  failures=$((failures + 1))
}

# The argument as one single-quoted shell word, for commands shown to the user.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# The root as one base64 line, for comparing with what certutil lists.
root_base64() { sed -e '/^-----/d' "$1" | tr -d '\r\n'; }

if [ ! -r "$root" ]; then
  fail "Local root CA ($root)" "missing; start the agent once (it creates the root CA), then run this again"
  echo "$failures check(s) failed"
  exit 1
fi
ok "Local root CA ($root)"
want=$(root_base64 "$root")

# --- NSS databases --------------------------------------------------------------------------------
check_nss() {  # name, folder
  if [ -f "$2/cert9.db" ]; then db="sql:$2"; elif [ -f "$2/cert8.db" ]; then db="dbm:$2"; else
    fail "$1 ($2)" "no NSS database; start the agent (it creates it) or run: mkdir -p $(quote "$2") && certutil -d $(quote "sql:$2") -N --empty-password"
    return
  fi
  add="certutil -d $(quote "$db") -A -t \"C,,\" -n $(quote "$nickname") -i $(quote "$root")"
  if ! command -v certutil >/dev/null 2>&1; then
    fail "$1 ($2)" "certutil not found; install it (Debian/Ubuntu: sudo apt-get install libnss3-tools, Fedora: sudo dnf install nss-tools, Arch: sudo pacman -S nss), then run: $add"
    return
  fi
  listed=$(certutil -d "$db" -L -n "$nickname" -a 2>/dev/null | tr -d '\r' | awk '
    /^-----BEGIN/ { body = ""; next }
    /^-----END/ { print body; next }
    { body = body $0 }')
  if ! printf '%s\n' "$listed" | grep -qxF "$want"; then
    fail "$1 ($2)" "the root CA is not in this database; run: $add"
  elif ! why=$(certutil -d "$db" -V -u L -n "$nickname" 2>&1); then
    fail "$1 ($2)" "not trusted for TLS servers ($(echo "$why" | head -n 1)); run: $add"
  else
    ok "$1 ($2)"
  fi
}

seen=""
check_once() {  # name, folder
  key=$(realpath -m -- "$2" 2>/dev/null || printf '%s' "$2")
  case "
$seen
" in *"
$key
"*) return ;; esac
  seen="$seen
$key"
  check_nss "$1" "$2"
}

# Profile folders a profiles.ini names (relative to its folder unless IsRelative=0).
listed_profiles() {  # firefox folder
  [ -f "$1/profiles.ini" ] || return 0
  tr -d '\r' <"$1/profiles.ini" | awk -v base="$1" '
    function flush() { if (inprofile && path != "") print (relative ? base "/" path : path) }
    /^\[/ { flush(); inprofile = ($0 ~ /^\[Profile/); relative = 1; path = ""; next }
    /^Path=/ { path = substr($0, 6); next }
    /^IsRelative=/ { relative = (substr($0, 12) != "0"); next }
    END { flush() }'
}

check_once "Chromium (~/.pki/nssdb)" "$HOME/.pki/nssdb"
if [ -d "$HOME/snap/chromium/current" ]; then
  check_once "Chromium snap (~/snap/chromium/current/.pki/nssdb)" "$HOME/snap/chromium/current/.pki/nssdb"
fi
for entry in "Firefox|$HOME/.mozilla/firefox" "Firefox|$config_home/mozilla/firefox" \
  "Firefox snap|$HOME/snap/firefox/common/.mozilla/firefox" \
  "Firefox flatpak|$HOME/.var/app/org.mozilla.firefox/.mozilla/firefox"; do
  label=${entry%%|*}
  folder=${entry#*|}
  [ -d "$folder" ] || continue
  profiles=$(
    for profile in "$folder"/*/; do [ -d "$profile" ] && printf '%s\n' "${profile%/}"; done
    listed_profiles "$folder"
  )
  while IFS= read -r profile; do
    [ -n "$profile" ] || continue
    [ -f "$profile/cert9.db" ] || [ -f "$profile/cert8.db" ] || continue
    check_once "$label profile $(basename "$profile")" "$profile"
  done <<EOF
$profiles
EOF
done

# --- system store ---------------------------------------------------------------------------------
system_fix() {
  anchor=velkor-agent-local-root-ca.crt
  if command -v update-ca-certificates >/dev/null 2>&1 || [ -x /usr/sbin/update-ca-certificates ]; then
    echo "sudo cp $(quote "$root") /usr/local/share/ca-certificates/$anchor && sudo update-ca-certificates"
  elif command -v update-ca-trust >/dev/null 2>&1; then
    echo "sudo cp $(quote "$root") /etc/pki/ca-trust/source/anchors/$anchor && sudo update-ca-trust extract"
  elif [ -d /etc/ca-certificates/trust-source ] && command -v trust >/dev/null 2>&1; then
    echo "sudo cp $(quote "$root") /etc/ca-certificates/trust-source/anchors/$anchor && sudo trust extract-compat"
  else
    echo "add $(quote "$root") to the system's trusted certificates"
  fi
}
bundle="${SSL_CERT_FILE:-$(openssl version -d 2>/dev/null | sed -e 's/^OPENSSLDIR: "//' -e 's/"$//')/cert.pem}"
if why=$(openssl verify "$root" 2>&1); then
  ok "System trust store ($bundle)"
else
  fail "System trust store ($bundle)" "does not trust the root CA ($(echo "$why" | grep -m1 '^error' || echo "$why" | head -n 1)); run: $(system_fix)"
fi

# --- the agent on its port ------------------------------------------------------------------------
if ! command -v openssl >/dev/null 2>&1; then
  fail "Agent on 127.0.0.1:$port" "openssl not found; install it (sudo apt-get install openssl)"
else
  answer=$(openssl s_client -connect "127.0.0.1:$port" -servername "$host" -CAfile "$root" \
    -no-CApath -no-CAstore -verify_return_error -verify_hostname "$host" </dev/null 2>&1)
  status=$?
  if [ "$status" -eq 0 ] && echo "$answer" | grep -q 'Verify return code: 0 (ok)'; then
    ok "Agent on 127.0.0.1:$port (certificate for $host chains to the root CA)"
  elif echo "$answer" | grep -qiE 'connect:errno|Connection refused|connect error'; then
    fail "Agent on 127.0.0.1:$port" "nothing answers; run the agent (velkor-agent --headless), or set VELKOR_AGENT_PORT to the port it uses"
  else
    fail "Agent on 127.0.0.1:$port" "its certificate does not chain to $root for $host ($(echo "$answer" | grep -m1 -iE 'verify error|error' || echo 'handshake failed')); remove $(quote "$(dirname "$root")/agent.crt.pem") and restart the agent"
  fi
fi

# --- host name ------------------------------------------------------------------------------------
if [ -n "${VELKOR_HOSTS_FILE:-}" ]; then
  hosts_file="$VELKOR_HOSTS_FILE"
  address=$(awk -v name="$host" '{ sub(/#.*/, "") } { for (i = 2; i <= NF; i++) if ($i == name) { print $1; exit } }' "$hosts_file" 2>/dev/null)
else
  hosts_file=/etc/hosts
  address=$(getent hosts "$host" | awk '{ print $1; exit }')
fi
if [ "$address" = "127.0.0.1" ]; then
  ok "Host name $host resolves to 127.0.0.1"
else
  fail "Host name $host" "resolves to ${address:-nothing}; run: echo $(quote "127.0.0.1 $host # velkor-agent") | sudo tee -a $(quote "$hosts_file")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All checks passed"
