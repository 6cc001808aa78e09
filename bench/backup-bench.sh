#!/bin/bash
# Times a backup pass of the service (bench/backup_bench) against
# `cp -a --reflink=never` and `rsync -a` on the same two trees, on the same
# file system: 10 000 small files, and 1 GiB in four large files. First run
# into an empty destination, and a re-run over an unchanged backup. Warm
# cache (the source is read once before timing), `sync` before every timed
# run, median of 5 wall-clock times per case.
#
#   bench/backup-bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail

BUILD=${1:-build}
WORK=${2:-/tmp/zorva-backup-bench}
BIN=$BUILD/bench/backup_bench
RUNS=5

command -v rsync > /dev/null || { echo "rsync is needed (apt-get install rsync)"; exit 1; }
[ -x "$BIN" ] || { echo "build $BIN first (needs Google Benchmark for bench/)"; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK"
echo "file system: $(df -T "$WORK" | awk 'NR==2 {print $1, $2}')"

# Trees: 100 directories of 100 files of 1 to 8 KiB; 4 files of 256 MiB.
python3 - "$WORK" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(7)
small = os.path.join(work, "small")
for d in range(100):
    path = os.path.join(small, "d%03d" % d)
    os.makedirs(path)
    for f in range(100):
        with open(os.path.join(path, "f%03d.dat" % f), "wb") as out:
            out.write(rng.randbytes(rng.randint(1024, 8192)))
large = os.path.join(work, "large")
os.makedirs(large)
chunk = rng.randbytes(1 << 20)
for f in range(4):
    with open(os.path.join(large, "big%d.bin" % f), "wb") as out:
        for i in range(256):
            out.write(chunk[i:] + chunk[:i])
PY

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds

# median of the numbers on stdin
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# time_ms COMMAND...: runs it after a sync, prints milliseconds
time_ms() {
  sync
  local t0 t1
  t0=$(now)
  "$@" > /dev/null
  t1=$(now)
  echo $(( (t1 - t0) / 1000 ))
}

zorva() { "$BIN" "$1" "$2"; }
copy_cp() { cp -a --reflink=never "$1" "$2"; }
copy_rsync() { rsync -a "$1/" "$2/"; }

printf "%-6s %-8s %10s %10s %10s\n" tree run zorva cp rsync
for tree in small large; do
  src="$WORK/$tree"
  dst="$WORK/$tree.copy"
  cat $(find "$src" -type f) > /dev/null  # warm the source

  declare -A first=() again=()
  for tool in zorva cp rsync; do
    fn=copy_$tool
    [ $tool = zorva ] && fn=zorva
    times=()
    for i in $(seq $RUNS); do
      rm -rf "$dst"
      [ $tool != cp ] && mkdir "$dst"
      times+=("$(time_ms $fn "$src" "$dst")")
    done
    first[$tool]=$(printf "%s\n" "${times[@]}" | median)
    # the last first run left a complete backup: time re-runs over it
    times=()
    for i in $(seq $RUNS); do
      if [ $tool = cp ]; then
        times+=("-")
      else
        times+=("$(time_ms $fn "$src" "$dst")")
      fi
    done
    [ $tool = cp ] && again[$tool]="-" || again[$tool]=$(printf "%s\n" "${times[@]}" | median)
    rm -rf "$dst"
  done
  printf "%-6s %-8s %8s ms %7s ms %7s ms\n" $tree first "${first[zorva]}" "${first[cp]}" "${first[rsync]}"
  printf "%-6s %-8s %8s ms %10s %7s ms\n" $tree unchanged "${again[zorva]}" "-" "${again[rsync]}"
done
rm -rf "$WORK"
