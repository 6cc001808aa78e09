#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh              normal build in ./build
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in ./build-asan
#   scripts/test.sh --tsan       ThreadSanitizer build in ./build-tsan
#   scripts/test.sh --all        what CI runs: the three builds, their suites
#                                at the same time, then the package check and
#                                the package under systemd; one line per step
#                                with its seconds, and the total
# A test run fails on a failed test, on a sanitizer report that a daemon left
# (build folder, test-run/sanitizer-reports) and, with CI=true, on a skipped
# test whose reason is not on tests/allowed_skips.txt. Skips are listed at the
# end of every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Test processes at a time. Most daemon tests wait on their clients and
# timers, so more than one per core keeps the machine busy.
test_jobs=$((jobs * 2))
began=$(date +%s)

step_line() {  # name seconds status
  printf 'step %-28s %5d s  %s\n' "$1" "$2" "$3"
}

# Runs a step, timing it: step NAME COMMAND...; returns the command's status.
step() {
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  "$@" || rc=$?
  step_line "$name" $(($(date +%s) - t0)) "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")"
  return $rc
}

tree_dir() {
  case $1 in
    normal) echo "$root/build" ;;
    asan) echo "$root/build-asan" ;;
    tsan) echo "$root/build-tsan" ;;
  esac
}

build_tree() {
  local dir
  dir=$(tree_dir "$1")
  case $1 in
    normal) bash "$root/scripts/build.sh" "$dir" -DZORVA_TESTS=ON -DZORVA_SANITIZE=OFF -DZORVA_TSAN=OFF ;;
    asan) bash "$root/scripts/build.sh" "$dir" -DZORVA_TESTS=ON -DZORVA_SANITIZE=ON -DZORVA_TSAN=OFF \
            -DZORVA_BENCH=OFF ;;
    # Optimised with debug lines: an unoptimised ThreadSanitizer build runs
    # the suite several times slower and reports the same races.
    tsan) bash "$root/scripts/build.sh" "$dir" -DZORVA_TESTS=ON -DZORVA_SANITIZE=OFF -DZORVA_TSAN=ON \
            -DZORVA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
  esac
}

# The suite of one tree; its output goes to $log when one is given.
run_suite() {
  local dir log=${2:-}
  dir=$(tree_dir "$1")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
  # ctest, then the run's checks again for the record: the skips and their
  # reasons, and any sanitizer report, at the end of the output.
  local s=0
  if [ -n "$log" ]; then
    exec 3>&1 >"$log" 2>&1
  fi
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs") || s=$?
  echo "----- run checks of $dir"
  ZORVA_RUN_DIR="$dir/test-run" python3 "$root/tests/support/run_checks.py" end || s=1
  if [ -n "$log" ]; then
    exec 1>&3 2>&1 3>&-
  fi
  return $s
}

# A ready instance started by scripts/start.sh holds the host's markers;
# tests that run on the host (no private namespaces) need them.
stop_ready_instance() {
  [ -e /dev/shm/sem.Zorvasvr_mutex ] || return 0
  echo "A ZorvaSvr instance is running; stopping it so the tests can use the markers."
  for exe in "$root/instance/ZorvaSvr" "$root/build-run/ZorvaSvr" "$root/build/ZorvaSvr"; do
    if [ -x "$exe" ]; then "$exe" -stop || true; break; fi
  done
  for _ in $(seq 1 100); do
    [ -e /var/run/Zorvasvr.pid ] || break
    sleep 0.1
  done
}

# The three suites at the same time, each into its log; prints each log's
# failures and summary, and returns non-zero when one failed.
run_three_suites() {
  local trees=(normal asan tsan) pids=() rc=0 i status log
  for tree in "${trees[@]}"; do
    step "suite-$tree" run_suite "$tree" "$(tree_dir "$tree")/suite.log" &
    pids+=($!)
  done
  for i in "${!trees[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    log="$(tree_dir "${trees[$i]}")/suite.log"
    echo "----- ${trees[$i]} suite ($log)"
    if [ $status -ne 0 ]; then
      # The failing tests' output, then the summary.
      grep -B2 -A60 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Failed  ' "$log" | head -n 400 || true
      rc=1
    fi
    sed -n '/tests passed, /,$p' "$log"
  done
  return $rc
}

mode=${1:-normal}
case $mode in
  normal|--normal) mode=normal ;;
  --sanitize) mode=asan ;;
  --tsan) mode=tsan ;;
  --all) mode=all ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan|--all]" >&2; exit 2 ;;
esac

step install bash "$root/scripts/install-deps.sh"
stop_ready_instance
# The include graph first: a layer broken costs a second, not a build.
step layers python3 "$root/scripts/check-layers.py"

if [ "$mode" != all ]; then
  step "build-$mode" build_tree "$mode"
  step "suite-$mode" run_suite "$mode"
  exit 0
fi

rc=0
for tree in normal asan tsan; do
  step "build-$tree" build_tree "$tree"
done
run_three_suites || rc=1
# The package from the normal tree (its ZorvaSvr is the release program),
# then that package under a real systemd. Either one that could not run
# fails the run: the machines that run CI can run both.
# A check script's step; its exit 77 means it could not run here.
check_step() {
  local name=$1 status=0
  shift
  step "$name" bash "$@" || status=$?
  [ $status -ne 77 ] || echo "$name could not run here (see its reason above)"
  return $status
}
if check_step package-check "$root/scripts/package-check.sh" "$root/build"; then
  deb=$(ls -t "$root"/build/zorvasvr_*.deb | head -n 1)
  check_step systemd-check "$root/scripts/systemd-check.sh" "$deb" || rc=1
else
  rc=1
fi
step_line total $(($(date +%s) - began)) "$([ $rc -eq 0 ] && echo ok || echo FAILED)"
exit $rc
