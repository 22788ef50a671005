#!/usr/bin/env bash
# Installs what building and running the agent needs, builds the agent alone (the test command
# builds the rest), and runs it headless on https://127.0.0.1:57601 with the demo token (used only
# while no real token module is configured or installed).
# The build's output goes to build/build.log; the terminal shows its progress, and the compiler's
# errors when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
refuse_sudo
build_dir="${VELKOR_BUILD_DIR:-build}"
require_writable_build_dir "$build_dir"
scripts/install-deps.sh --agent

# Reads the build's output and shows how far it is: one updating line on a terminal, a line per
# tenth of the work otherwise; build.sh's own notes pass through.
show_progress() {
  local line step total shown=-1
  while IFS= read -r line; do
    [[ $line == build.sh:* ]] && echo "$line"  # e.g. that it configures afresh
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    ((step > 0)) || continue  # ninja's glob check before the build proper
    if [ -t 1 ]; then
      printf '\rrun-agent: built %d of %d steps' "$step" "$total"
      shown=$step
    elif ((step * 10 / total > shown)); then
      shown=$((step * 10 / total))
      echo "run-agent: built $step of $total steps"
    fi
  done
  if [ -t 1 ] && [ "$shown" -ge 0 ]; then echo; fi
}

mkdir -p "$build_dir"
log="$build_dir/build.log"
echo "run-agent: building (the first build takes about 7 minutes on an idle two-core machine, longer on a busy one); full log: $log"
set +e
scripts/build.sh --target velkor-agent </dev/null 2>&1 | tee "$log" | show_progress
build_status=${PIPESTATUS[0]}
set -e
if [ "$build_status" -ne 0 ]; then
  echo "run-agent: the build failed (exit status $build_status):" >&2
  # Ninja marks each failed command with "FAILED:"; the compiler's messages follow it.
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | head -n 60 >&2
  else
    tail -n 40 "$log" >&2
  fi
  echo "run-agent: the whole output is in $log" >&2
  exit 1
fi

exec "$build_dir/src/velkor-agent" --headless --demo-token "$@"
