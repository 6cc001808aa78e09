#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a while, two at a time, then prints the
# executions and coverage of every target. A target stops at its time or
# after ZORVA_FUZZ_RUNS executions, whichever comes first.
#   bench/run-fuzz.sh [seconds per target, default 1200] [target names...]
#   ZORVA_FUZZ_RUNS=n   executions per target (default 10000000)
#   ZORVA_FUZZ_JOBS=n   targets run at once (default 2)
#   ZORVA_FUZZ_MERGE=1  afterwards merge what was found into the checked-in
#                       seed folders (tests/fuzz/corpus/<target>/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-1200}
shift || true
jobs=${ZORVA_FUZZ_JOBS:-2}
runs=${ZORVA_FUZZ_RUNS:-10000000}
dir="$root/build-fuzz"
logs="$dir/fuzz-logs"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DZORVA_FUZZ=ON -DZORVA_SANITIZE=ON -DZORVA_TESTS=OFF >/dev/null
cmake --build "$dir" -j2
mkdir -p "$logs"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$dir/tests/fuzz/$name"); done
else
  for target in "$dir"/tests/fuzz/*_fuzz; do
    [ -x "$target" ] && targets+=("$target")
  done
fi

run_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="$dir/corpus/$name"
  seeds="$root/tests/fuzz/corpus/$name"
  mkdir -p "$corpus" "$seeds"
  # The first folder collects what the run finds; the checked-in seeds are
  # only read. A crashing input lands in the log folder.
  "$target" -max_total_time="$seconds" -runs="$runs" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$logs/$name-" "$corpus" "$seeds" >"$logs/$name.log" 2>&1 || {
    echo "!! $name stopped with a finding; see $logs/$name.log"
  }
}

echo "== ${#targets[@]} targets, ${seconds}s or $runs runs each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  echo "-- $(basename "$target")"
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

if [ "${ZORVA_FUZZ_MERGE:-0}" = 1 ]; then
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    "$target" -merge=1 -max_len=4096 "$root/tests/fuzz/corpus/$name" "$dir/corpus/$name" \
      >"$logs/$name.merge.log" 2>&1 || echo "!! merge of $name failed"
  done
fi

printf '\n%-24s %12s %8s %8s %8s %s\n' target executions seconds cov ft result
for target in "${targets[@]}"; do
  name=$(basename "$target")
  log="$logs/$name.log"
  done_runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  took=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+ second' | grep -oE '[0-9]+' || true)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
  result=ok
  grep -qE 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|deadly signal|fuzz invariant' "$log" \
    && result=FINDING
  printf '%-24s %12s %8s %8s %8s %s\n' "$name" "${done_runs:--}" "${took:-$seconds}" "${cov:--}" "${ft:--}" "$result"
done
