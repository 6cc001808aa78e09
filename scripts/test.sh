#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh              normal build in ./build
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in ./build-asan
#   scripts/test.sh --tsan       ThreadSanitizer build in ./build-tsan
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

dir="$root/build"
extra=(-DZORVA_SANITIZE=OFF)
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"
  extra=(-DZORVA_SANITIZE=ON)
elif [ "${1:-}" = "--tsan" ]; then
  # Optimised with debug lines: an unoptimised ThreadSanitizer build runs the
  # suite several times slower and reports the same races.
  dir="$root/build-tsan"
  extra=(-DZORVA_SANITIZE=OFF -DZORVA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

bash "$root/scripts/install-deps.sh"

# The daemon tests need the host-wide markers for themselves.
if [ -e /dev/shm/sem.Zorvasvr_mutex ]; then
  echo "A ZorvaSvr instance is running; stopping it so the tests can use the markers."
  for exe in "$root/instance/ZorvaSvr" "$root/build-run/ZorvaSvr" "$root/build/ZorvaSvr"; do
    if [ -x "$exe" ]; then "$exe" -stop || true; break; fi
  done
  for _ in $(seq 1 100); do
    [ -e /var/run/Zorvasvr.pid ] || break
    sleep 0.1
  done
fi

bash "$root/scripts/build.sh" "$dir" -DZORVA_TESTS=ON "${extra[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The daemon tests start the built daemon, which inherits these; a race
# stops the process that found it, so the test that ran it fails.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
