#!/bin/bash
# How the daemon's cost grows with the size of its work: a listing (LIST and
# MLSD with curl) of folders of 100, 10 000 and 100 000 files, with the time
# of each and the daemon's peak resident memory while it lists. The daemon
# is started afresh for every folder size, so each peak belongs to that size
# alone. Reports the median of the rounds and the time per 1 000 entries,
# which stays flat when the cost grows linearly.
#
#   bench/growth-bench.sh [--rounds N] [--sizes "100 10000 100000"] [--out FILE]
#
# Needs root; holds the host-wide daemon lock like the other benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench-lib.sh
source "$here/bench-lib.sh"
ROUNDS=5
SIZES="100 10000 100000"
BENCH_OUT=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift ;;
    --sizes) SIZES=$2; shift ;;
    --out) BENCH_OUT=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || die "run as root (pid file, ports)"

zorva_refuse_if_running
bench_setup_traps
bench_install curl python3 openssl
say "building ZorvaSvr (Release) in $BENCH_ROOT/build-bench"
zorva_build "$BENCH_ROOT/build-bench"
bench_workdir zorva-growth-bench
W=$BENCH_WORK
: > "$W/results.tsv"

say "making folders of $SIZES files in $W/data"
python3 - "$W/data" $SIZES <<'PY'
import os, sys
root = sys.argv[1]
for size in map(int, sys.argv[2:]):
    folder = os.path.join(root, "n%d" % size)
    os.makedirs(folder)
    for i in range(size):
        with open(os.path.join(folder, "f%06d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 200))
PY
read -r P_FTP P_ECON P_HTTP < <(bench_ports 3)
zorva_instance "$W/zorva" "$BENCH_ROOT/build-bench" "# growth benchmark
[Zorva_ftp]
Service_portv4=$P_FTP
Service_enablev6=0
Max_ipusers=0
[Zorva_extend]
Econ_portv4=$P_ECON
Econ_portv6=$P_ECON
Log_level=1
[Zorva_http]
Service_portv4=$P_HTTP
Service_enablev6=0" "0*bench*$W/data"

# peak KIB: the daemon's peak resident set (VmHWM) in KiB.
peak() { awk '/^VmHWM:/ {print $2}' "/proc/$ZORVA_PID/status"; }

for size in $SIZES; do
  for r in $(seq "$ROUNDS"); do
    zorva_start "$P_FTP"
    base=$(peak)
    for kind in LIST MLSD; do
      if [ $kind = LIST ]; then args=(); else args=(-X MLSD); fi
      t=$(curl -s "${args[@]}" -o "$W/out" -w '%{time_total}' \
            "ftp://demo:$ZORVA_DEMO_PASS@127.0.0.1:$P_FTP/bench/n$size/" || echo -)
      got=$(grep -c 'f[0-9]\{6\}\.txt' "$W/out" || true)
      if [ "$got" = "$size" ]; then
        bench_record "$kind of $size files, ms" daemon "$(awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}')" ms
        bench_record "$kind of $size files, us per entry" daemon "$(awk -v t="$t" -v n="$size" 'BEGIN {printf "%.3f", t * 1e6 / n}')" us
      else
        say "   $kind of $size files gave $got names"
        bench_record "$kind of $size files, ms" daemon - ms 1
      fi
    done
    bench_record "peak memory while listing $size files, KiB above idle" daemon "$(( $(peak) - base ))" KiB
    zorva_stop
  done
done

python3 - "$W/results.tsv" "$ROUNDS" <<'PY' | tee "${BENCH_OUT:-/dev/null}"
import collections, statistics, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    test, _, value, unit, _ = line.rstrip("\n").split("\t")
    rows.setdefault((test, unit), []).append(value)
print("Growth: %s rounds each, medians (min-max)." % sys.argv[2])
print()
print("| measure | value |")
print("|---|---:|")
for (test, unit), values in rows.items():
    nums = [float(v) for v in values if v not in ("-", "")]
    if not nums:
        print("| %s | failed |" % test); continue
    print("| %s | %.2f (%.2f-%.2f) %s |" % (test, statistics.median(nums), min(nums), max(nums), unit))
PY
