#!/bin/bash
# The daemon against itself: the build of a git revision ("base") and the
# build of the working tree ("tree"), on the same data with the same
# clients, to show that a change inside the daemon left its figures where
# they were. Only one ZorvaSvr may run on a host, so each round starts one
# daemon, runs every test, stops it and starts the other; the order
# alternates (base tree, tree base, ...) so that neither always runs on the
# other's after-effects. Reports the median and min-max of each test for
# both, and the change of the median.
#
#   bench/revision-bench.sh [--rounds N] [--big MIB] [--out FILE] REVISION
#
#   REVISION    what to compare with (a commit, tag or branch)
#   --rounds N  rounds (default 6, even)
#   --big MIB   size of the RETR/STOR/GET file (default 1024)
#   --out FILE  also write the Markdown table to FILE
#   --only "T..." only these tests (names of the t_* functions)
#
# Tests: RETR and STOR of the big file with curl, FTPS RETR, LIST of 10 000
# files, 1 000 small files with ftplib, 1 000 logins 8 at a time, HTTP GET
# of the big file through a MAPF link, 500 random ranges. Needs root; holds
# the host-wide daemon lock like the other benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench-lib.sh
source "$here/bench-lib.sh"
ROUNDS=6
BIG_MIB=1024
LIST_FILES=10000
SMALL_FILES=1000
LOGINS=1000
PAR=8
RANGES=500
BENCH_OUT=
ONLY=
REV=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift ;;
    --big) BIG_MIB=$2; shift ;;
    --out) BENCH_OUT=$(realpath -m "$2"); shift ;;
    --only) ONLY=$2; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) REV=$1 ;;
  esac
  shift
done
[ -n "$REV" ] || die "name the revision to compare with (see --help)"
[ "$(id -u)" -eq 0 ] || die "run as root (pid file, ports)"
LOAD="python3 $here/load_client.py"

zorva_refuse_if_running
bench_setup_traps
bench_install curl python3 openssl
bench_workdir zorva-revision-bench
W=$BENCH_WORK
: > "$W/results.tsv"

# --- the two builds -------------------------------------------------------------
say "building the working tree (Release) in $BENCH_ROOT/build-bench"
zorva_build "$BENCH_ROOT/build-bench"
say "building $REV (Release) in $W/base-build"
git -C "$BENCH_ROOT" rev-parse --verify -q "$REV^{commit}" > /dev/null || die "no revision $REV"
mkdir -p "$W/base-src"
git -C "$BENCH_ROOT" archive "$REV" | tar -x -C "$W/base-src"
(BENCH_ROOT=$W/base-src zorva_build "$W/base-build")
declare -A BUILD=([tree]=$BENCH_ROOT/build-bench [base]=$W/base-build)

# --- data -----------------------------------------------------------------------
say "making test data in $W/data"
mkdir -p "$W/data/list" "$W/data/small"
head -c $((BIG_MIB << 20)) /dev/urandom > "$W/data/big.bin"
bench_make_lists "$W/data" "$LIST_FILES" "$SMALL_FILES"
cat "$W/data/big.bin" > /dev/null
BIG=$((BIG_MIB << 20))
read -r P_FTP P_ECON P_HTTP P_HTTPS < <(bench_ports 4)

# One instance per build, the same settings for both.
INI="# benchmark instance
[Zorva_ftp]
Service_portv4=$P_FTP
Service_enablev6=0
Max_users=63
Max_ipusers=0
[Zorva_extend]
Econ_portv4=$P_ECON
Econ_portv6=$P_ECON
Log_level=1
[Zorva_http]
Service_portv4=$P_HTTP
Service_sslv4port=$P_HTTPS
Service_enablev6=0
Max_session=128
Max_ipsession=0
[Zorva_threadpool]
Pool_low=12
Pool_high=32
Pool_maxthread=128"
declare -A INST PASS KEEPER
for v in base tree; do
  zorva_instance "$W/$v" "${BUILD[$v]}" "$INI" "0*bench*$W/data"
  INST[$v]=$ZORVA_INST; PASS[$v]=$ZORVA_DEMO_PASS; KEEPER[$v]=$ZORVA_KEEPER_PASS
done

start() {
  ZORVA_INST=${INST[$1]}
  zorva_start "$P_FTP"
  bench_wait_port "$P_HTTP" 20 || die "the HTTP side of $1 does not listen"
}
url() { echo "ftp://demo:${PASS[$1]}@127.0.0.1:$P_FTP/bench/$2"; }

# map FILE: sets LINK to the request path of a MAPF link of FILE ("" when
# the command fails).
map() {
  LINK=$(python3 - "$P_FTP" "${PASS[$1]}" "$2" <<'PY' || true
import ftplib, sys
port, password, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login("demo", password)
reply = ftp.sendcmd("MAPF /bench/" + name)
ftp.quit()
print("/" + reply[4:].strip() if reply.startswith("200 ") else "")
PY
)
}

# --- tests ----------------------------------------------------------------------
t_retr() {
  local out size t
  out=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "$(url "$1" big.bin)" || true)
  read -r size t <<< "$out"
  [ "${size:-0}" = "$BIG" ] || { bench_record "RETR $BIG_MIB MiB, curl" "$1" - MiB/s 1; return; }
  bench_record "RETR $BIG_MIB MiB, curl" "$1" "$(mibs "$size" "$t")" MiB/s
}
t_retr_tls() {
  local out size t
  out=$(curl -s --ssl-reqd -k -o /dev/null -w '%{size_download} %{time_total}' "$(url "$1" big.bin)" || true)
  read -r size t <<< "$out"
  [ "${size:-0}" = "$BIG" ] || { bench_record "RETR $BIG_MIB MiB, curl FTPS" "$1" - MiB/s 1; return; }
  bench_record "RETR $BIG_MIB MiB, curl FTPS" "$1" "$(mibs "$size" "$t")" MiB/s
}
t_stor() {
  local t up=${INST[$1]}/backup/up.bin
  rm -f "$up"; sync
  t=$(curl -s -T "$W/data/big.bin" -w '%{time_total}' \
        "ftp://keeper.BACK:${KEEPER[$1]}@127.0.0.1:$P_FTP/up.bin" || echo -)
  if [ "$(stat -c %s "$up" 2>/dev/null || echo 0)" = "$BIG" ]; then
    bench_record "STOR $BIG_MIB MiB, curl" "$1" "$(mibs "$BIG" "$t")" MiB/s
  else
    bench_record "STOR $BIG_MIB MiB, curl" "$1" - MiB/s 1
  fi
  rm -f "$up"
}
t_list() {
  local t lines
  t=$(curl -s -o "$W/list.out" -w '%{time_total}' "$(url "$1" list/)" || echo -)
  lines=$(grep -c 'n[0-9]\{5\}\.txt' "$W/list.out" 2>/dev/null || echo 0)
  if [ "$lines" = "$LIST_FILES" ]; then
    bench_record "LIST of $LIST_FILES files, curl" "$1" "$(awk -v t="$t" 'BEGIN {printf "%.1f", t * 1000}')" ms
  else
    bench_record "LIST of $LIST_FILES files, curl" "$1" - ms 1
  fi
}
t_files() {
  local out
  out=$($LOAD ftp-files --port "$P_FTP" --user demo --password "${PASS[$1]}" \
        --path /bench/small --count "$SMALL_FILES")
  bench_record "$SMALL_FILES small files, ftplib, s" "$1" "$(json wall_s <<< "$out")" s "$(json failed <<< "$out")"
}
t_logins() {
  local out
  out=$($LOAD ftp-logins --port "$P_FTP" --user demo --password "${PASS[$1]}" \
        --count "$LOGINS" --parallel "$PAR")
  bench_record "logins/s, $PAR at a time" "$1" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
}
t_get() {
  local out size t
  map "$1" big.bin
  [ -n "$LINK" ] || { bench_record "HTTP GET $BIG_MIB MiB, curl" "$1" - MiB/s 1; return; }
  out=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "http://127.0.0.1:$P_HTTP$LINK" || true)
  read -r size t <<< "$out"
  [ "${size:-0}" = "$BIG" ] || { bench_record "HTTP GET $BIG_MIB MiB, curl" "$1" - MiB/s 1; return; }
  bench_record "HTTP GET $BIG_MIB MiB, curl" "$1" "$(mibs "$size" "$t")" MiB/s
}
t_ranges() {
  local out
  map "$1" big.bin
  [ -n "$LINK" ] || { bench_record "$RANGES random ranges, 1/s" "$1" - 1/s 1; return; }
  out=$($LOAD http-ranges --port "$P_HTTP" --path "$LINK" --size "$BIG" --count "$RANGES" \
        --range-size 65536 --file "$W/data/big.bin" --seed "$RANDOM")
  bench_record "$RANGES random ranges, 1/s" "$1" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
}
TESTS=${ONLY:-"t_retr t_retr_tls t_stor t_list t_files t_logins t_get t_ranges"}

SERVERS="base tree"
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then order="base tree"; else order="tree base"; fi
  say "round $r/$ROUNDS: $order"
  for v in $order; do
    start "$v"
    for t in $TESTS; do $t "$v"; done
    zorva_stop
  done
done

# --- report: median and range per test, and the change of the median ---------
python3 - "$W/results.tsv" "$REV" "$ROUNDS" "$BIG_MIB" <<'PY' | tee "${BENCH_OUT:-/dev/null}"
import collections, statistics, sys
path, rev, rounds, big = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = collections.OrderedDict()
for line in open(path):
    parts = line.rstrip("\n").split("\t")
    test, server, value, unit = parts[0], parts[1], parts[2], parts[3]
    rows.setdefault((test, unit), {}).setdefault(server, []).append(value)
print("Revision %s against the working tree: %s rounds, file %s MiB, medians (min-max)." % (rev, rounds, big))
print()
print("| test | %s | working tree | change |" % rev)
print("|---|---:|---:|---:|")
for (test, unit), by in rows.items():
    cells, med = [], {}
    for s in ("base", "tree"):
        vals = [float(v) for v in by.get(s, []) if v not in ("-", "")]
        if not vals:
            cells.append("failed"); continue
        med[s] = statistics.median(vals)
        cells.append("%.1f (%.1f-%.1f) %s" % (med[s], min(vals), max(vals), unit))
    change = "%+.1f %%" % (100.0 * (med["tree"] / med["base"] - 1)) if len(med) == 2 and med["base"] else "-"
    print("| %s | %s | %s | %s |" % (test, cells[0], cells[1], change))
PY
