#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a while.
#   bench/run-fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DZORVA_FUZZ=ON -DZORVA_SANITIZE=ON -DZORVA_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
for target in "$dir"/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  corpus="$dir/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  echo "== $(basename "$target") for ${seconds}s"
  seeds="$root/tests/fuzz/corpus/$(basename "$target")"
  # The first folder collects what the run finds; the checked-in seeds
  # (hostile names the commands must refuse) are only read.
  if [ -d "$seeds" ]; then
    "$target" -max_total_time="$seconds" -max_len=4096 "$corpus" "$seeds"
  else
    "$target" -max_total_time="$seconds" -max_len=4096 "$corpus"
  fi
done
