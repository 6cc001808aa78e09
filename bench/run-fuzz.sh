#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a while, two at a time, then prints the
# executions and coverage of every target. A target stops at its time or
# after ZORVA_FUZZ_RUNS executions, whichever comes first.
#   bench/run-fuzz.sh [seconds per target, default 1200] [target names...]
#   ZORVA_FUZZ_RUNS=n   executions per target (default 10000000)
#   ZORVA_FUZZ_JOBS=n   targets run at once (default 2)
#   ZORVA_FUZZ_MERGE=1  afterwards minimise each checked-in folder
#                       (tests/fuzz/corpus/<target>/) together with what
#                       the run found (see tests/fuzz/README.md)
# ZORVA_FUZZ_RUNS=0 ZORVA_FUZZ_MERGE=1 runs no campaign: it only minimises
# the checked-in folders and prints the cov/ft of the old ones.
set -euo pipefail
shopt -s nullglob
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

# libFuzzer names what it finds by the SHA-1 of the bytes. Any other name is
# a seed or an input that once broke something: those stay whatever coverage
# they add, since their names say what they hold and the README cites some.
found_name() { [[ $1 =~ ^[0-9a-f]{40}$ ]]; }

# A merge into a folder that already holds inputs keeps all of them, so the
# checked-in folders only ever grew. Merging everything into an empty folder
# keeps just the inputs that add coverage; those then take the place of the
# found inputs in the checked-in folder. The folder stays as it was unless
# the merge ran every input in one go: a retried merge means an input
# crashed or hung, and the merge would have dropped it silently.
minimise_one() {
  local target=$1 name seeds found merged log file base kept=0
  local -a before after
  local -A named=()
  name=$(basename "$target")
  seeds="$root/tests/fuzz/corpus/$name"
  found="$dir/corpus/$name"
  merged="$dir/merged/$name"
  log="$logs/$name.merge.log"
  rm -rf "$merged"
  mkdir -p "$merged" "$found" || return 1
  "$target" -merge=1 -max_len=4096 "$merged" "$seeds" "$found" >"$log" 2>&1 || return 1
  grep -q '^MERGE-OUTER: successful in 1 attempt(s)$' "$log" || return 1
  before=("$seeds"/*)
  for file in "${before[@]}"; do
    base=$(basename "$file")
    found_name "$base" && continue
    kept=$((kept + 1))
    # The merge may have picked a kept input too, as a copy under its SHA-1.
    named[$(sha1sum <"$file" | cut -c1-40)]=1
  done
  for file in "$merged"/*; do
    [ -n "${named[$(basename "$file")]:-}" ] && rm -f "$file"
  done
  for file in "${before[@]}"; do
    if found_name "$(basename "$file")"; then rm -f "$file" || return 1; fi
  done
  for file in "$merged"/*; do cp "$file" "$seeds/" || return 1; done
  after=("$seeds"/*)
  printf '%-24s %6s -> %6s files (%s kept by name); %s\n' "$name" "${#before[@]}" \
    "${#after[@]}" "$kept" "$(grep '^MERGE-OUTER: [0-9]* new files' "$log" | tail -1)"
}

if [ "${ZORVA_FUZZ_MERGE:-0}" = 1 ]; then
  echo
  for target in "${targets[@]}"; do
    minimise_one "$target" || echo "!! $(basename "$target") left as it was: the merge failed," \
      "or an input crashed or hung in it; see $logs/$(basename "$target").merge.log"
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
