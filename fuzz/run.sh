#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each for a given
# time, one after the other, growing fuzz/corpus/<target>. With --merge each corpus is minimised
# afterwards (run it before committing a corpus); --seconds 0 only merges. Crashes land in
# build-fuzz/findings/<target>/.
#   fuzz/run.sh [--seconds N] [--merge] [target ...]     (default: 120 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=120
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
command -v clang++ >/dev/null || { echo "run.sh: clang is missing (scripts/install-deps.sh --fuzz)" >&2; exit 1; }

build_dir="${VELKOR_FUZZ_BUILD_DIR:-build-fuzz}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Runs one target for $seconds on its corpus; prints its RESULT line, false on a finding.
fuzz_one() {
  local target=$1 corpus=$2 findings=$3 log=$4 result=0
  echo "== $target: ${seconds}s"
  # One job on one core: the machine is shared. Inputs up to 64 KiB (the request head limit).
  "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" \
    >"$log" 2>&1 || result=1
  # libFuzzer's last status line: executions, coverage (cov) and features (ft).
  local summary runs
  summary=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  if [ $result -eq 0 ]; then
    echo "RESULT target=$target executions=${runs:-?} $summary -- no finding"
  else
    echo "RESULT target=$target executions=${runs:-?} $summary -- FINDING (see $log and $findings/)"
  fi
  return $result
}

# Keeps a small set of inputs that covers every edge the corpus covers (hit counts are ignored,
# which keeps the committed corpora small), and every regression-* input (a fixed finding).
merge_corpus() {
  local target=$1 corpus=$2 log=$3 merged
  merged=$(mktemp -d)
  if ! "$build_dir/fuzz/fuzz_$target" -merge=1 -use_counters=0 -max_len=65536 "$merged" "$corpus" >>"$log" 2>&1; then
    echo "   merge failed, corpus left as it was (see $log)"
    rm -rf "$merged"
    return 1
  fi
  find "$corpus" -type f ! -name 'regression-*' -delete
  cp "$merged"/* "$corpus"/ 2>/dev/null || true
  rm -rf "$merged"
  echo "   corpus after merge: $(ls "$corpus" | wc -l) files, $(cat "$corpus"/* | wc -c) bytes"
}

status=0
for target in "${targets[@]}"; do
  corpus="fuzz/corpus/$target"
  findings="$build_dir/findings/$target"
  log="$build_dir/findings/$target.log"
  mkdir -p "$corpus" "$findings"
  : >"$log"
  if [ "$seconds" -gt 0 ]; then
    fuzz_one "$target" "$corpus" "$findings" "$log" || status=1
  fi
  if [ $merge -eq 1 ]; then
    merge_corpus "$target" "$corpus" "$log" || status=1
  fi
done
exit $status
