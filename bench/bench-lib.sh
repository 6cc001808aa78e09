# Shell helpers shared by bench/ftp-bench.sh and bench/http-bench.sh:
# package installs, the private ZorvaSvr instance, process tracking and the
# clean-up trap, free ports, memory probes, statistics and the results table.
# Sourced, not run. Every process a script starts is recorded by pid and
# stopped by pid; the work folder is removed on every exit path.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZORVA_PID_FILE=/var/run/Zorvasvr.pid
ZORVA_SEM=/dev/shm/sem.Zorvasvr_mutex
BENCH_PIDS=()
BENCH_WORK=
BENCH_USER=
BENCH_POLICY_MADE=0
ZORVA_INST=
ZORVA_STARTED=0

say() { printf '%s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

now_us() { echo "${EPOCHREALTIME/./}"; }

# --- installs ---------------------------------------------------------------

# bench_install PKG...: installs the Debian packages that are missing. A
# /usr/sbin/policy-rc.d that exits 101 keeps apt from starting any of them
# as a system service; one the machine already had is left as it was.
bench_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "installing ${missing[*]} needs root"
  say "installing: ${missing[*]}"
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    BENCH_POLICY_MADE=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
  bench_drop_policy
}

bench_drop_policy() {
  if [ "$BENCH_POLICY_MADE" = 1 ]; then
    rm -f /usr/sbin/policy-rc.d
    BENCH_POLICY_MADE=0
  fi
}

# bench_unpack_deb PKG DIR: downloads PKG's .deb (without installing it)
# and unpacks it into DIR, once; later runs reuse DIR.
bench_unpack_deb() {
  local pkg=$1 dir=$2 tmp
  [ -d "$dir/usr" ] && return 0
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq "$pkg" > /dev/null 2>&1) \
    || { apt-get update -qq && (cd "$tmp" && apt-get download -qq "$pkg"); } \
    || { rm -rf "$tmp"; die "apt-get download $pkg failed"; }
  mkdir -p "$dir"
  dpkg-deb -x "$tmp"/"$pkg"_*.deb "$dir"
  rm -rf "$tmp"
}

# --- processes and clean-up -------------------------------------------------

bench_track() { BENCH_PIDS+=("$1"); }

# Pids of every descendant of $1 (children first found, deepest last).
bench_descendants() {
  local kids k
  kids=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for k in $kids; do
    echo "$k"
    bench_descendants "$k"
  done
}

# bench_kill_tree PID: TERM to the process and its descendants, KILL to
# whatever is left after 3 s.
bench_kill_tree() {
  local pid=$1 all p i
  kill -0 "$pid" 2>/dev/null || return 0
  all="$pid $(bench_descendants "$pid")"
  for p in $all; do kill -TERM "$p" 2>/dev/null || true; done
  for i in $(seq 30); do
    local alive=0
    for p in $all; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for p in $all; do kill -KILL "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local rc=$? p
  trap - EXIT INT TERM
  for p in "${BENCH_PIDS[@]}"; do bench_kill_tree "$p"; done
  zorva_stop
  if [ -n "$BENCH_USER" ] && id "$BENCH_USER" > /dev/null 2>&1; then
    userdel "$BENCH_USER" 2>/dev/null || true
  fi
  bench_drop_policy
  for p in "${BENCH_MOUNTS[@]}"; do umount "$p" 2>/dev/null || umount -l "$p" 2>/dev/null || true; done
  if [ -n "$BENCH_WORK" ] && [ -d "$BENCH_WORK" ]; then
    rm -rf "$BENCH_WORK"
  fi
  exit "$rc"
}

bench_setup_traps() {
  trap bench_cleanup EXIT
  trap 'say "interrupted"; exit 130' INT TERM HUP
}

# bench_tmpfs DIR SIZE: a private tmpfs of SIZE over DIR, with DIR's owner,
# mode and contents; unmounted by the trap. Takes the file system that
# holds DIR out of a measurement.
BENCH_MOUNTS=()
bench_tmpfs() {
  local dir=$1 size=$2 keep
  keep=$(mktemp -d)
  cp -a "$dir/." "$keep/"
  mount -t tmpfs -o "size=$size,mode=$(stat -c %a "$dir"),uid=$(stat -c %u "$dir"),gid=$(stat -c %g "$dir")" \
    zorva-bench "$dir" || { rm -rf "$keep"; die "mounting tmpfs on $dir failed"; }
  BENCH_MOUNTS+=("$dir")
  cp -a "$keep/." "$dir/"
  rm -rf "$keep"
}

# bench_workdir PREFIX: the private work folder, removed by the trap.
bench_workdir() {
  BENCH_WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 0755 "$BENCH_WORK"
}

# bench_ports N: N TCP ports free on loopback, below the ephemeral range.
bench_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
n = int(sys.argv[1]); got = []
rng = random.Random()
while len(got) < n:
    p = rng.randrange(20000, 32000)
    if p in got:
        continue
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            continue
    got.append(p)
print(" ".join(map(str, got)))
PY
}

# bench_wait_port PORT [SECONDS]: waits until something listens on PORT.
bench_wait_port() {
  local port=$1 limit=${2:-20} i
  for i in $(seq $((limit * 10))); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# bench_make_user HOME: a throw-away local account for the peers that log
# in system users; removed by the trap. Sets BENCH_USER and BENCH_USER_PASS.
# The password is stored as SHA-512 crypt (5000 rounds): with the system's
# default yescrypt, checking the password would cost each login some 100 ms
# on this machine and the login rows would measure the hash, not the server.
bench_make_user() {
  local home=$1
  BENCH_USER=zbench$$
  BENCH_USER_PASS=$(openssl rand -hex 8)
  useradd -M -d "$home" -s /bin/sh "$BENCH_USER"
  printf '%s:%s\n' "$BENCH_USER" "$BENCH_USER_PASS" | chpasswd -c SHA512 -s 5000
}

# --- memory -----------------------------------------------------------------

# bench_mem PID: "RSS_MiB PRIVATE_MiB PROCESSES" summed over the process and
# its descendants (pre-forking servers run one process per session).
bench_mem() {
  local pids p rss=0 priv=0 n=0 r c d
  pids="$1 $(bench_descendants "$1")"
  for p in $pids; do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    r=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")
    c=$(awk '/^Private_Clean:/ {print $2}' "/proc/$p/smaps_rollup")
    d=$(awk '/^Private_Dirty:/ {print $2}' "/proc/$p/smaps_rollup")
    rss=$((rss + ${r:-0})); priv=$((priv + ${c:-0} + ${d:-0})); n=$((n + 1))
  done
  awk -v r=$rss -v p=$priv -v n=$n 'BEGIN {printf "%.1f %.1f %d\n", r/1024, p/1024, n}'
}

# --- results ----------------------------------------------------------------

# bench_record TEST SERVER VALUE UNIT [FAILED]: one measurement of one round.
bench_record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-0}" >> "$BENCH_WORK/results.tsv"
}

# bench_note TEXT: a line printed under the results table.
bench_note() { printf '%s\n' "$*" >> "$BENCH_WORK/notes.txt"; }

# bench_report TITLE SERVERS...: median (min-max) of every test and server,
# failures summed over the rounds; Markdown on stdout and in $BENCH_OUT.
bench_report() {
  local title=$1; shift
  python3 - "$BENCH_WORK/results.tsv" "$title" "$@" > "$BENCH_WORK/report.md" <<'PY'
import statistics, sys
from collections import OrderedDict
path, title, servers = sys.argv[1], sys.argv[2], sys.argv[3:]
cells = OrderedDict()
units = {}
for line in open(path):
    test, server, value, unit, failed = line.rstrip("\n").split("\t")
    c = cells.setdefault(test, {}).setdefault(server, {"v": [], "f": 0})
    if value not in ("", "-"):
        c["v"].append(float(value))
    c["f"] += int(failed or 0)
    units[test] = unit
def fmt(x):
    return "%.0f" % x if abs(x) >= 100 else ("%.1f" % x if abs(x) >= 10 else "%.2f" % x)
print("## " + title)
print()
print("| test | unit | " + " | ".join(servers) + " |")
print("|---|---|" + "---:|" * len(servers))
for test, row in cells.items():
    out = []
    for s in servers:
        c = row.get(s)
        if not c or (not c["v"] and not c["f"]):
            out.append("-")
            continue
        if c["v"]:
            v = c["v"]
            text = fmt(statistics.median(v))
            if len(v) > 1:
                text += " (%s-%s, n=%d)" % (fmt(min(v)), fmt(max(v)), len(v))
        else:
            text = "no result"
        if c["f"]:
            text += " **%d failed**" % c["f"]
        out.append(text)
    print("| %s | %s | %s |" % (test, units[test], " | ".join(out)))
PY
  if [ -s "$BENCH_WORK/notes.txt" ]; then
    { echo; sed 's/^/- /' "$BENCH_WORK/notes.txt"; } >> "$BENCH_WORK/report.md"
  fi
  cat "$BENCH_WORK/report.md"
  if [ -n "${BENCH_OUT:-}" ]; then cp "$BENCH_WORK/report.md" "$BENCH_OUT"; fi
}

# --- physical references ----------------------------------------------------

# bench_iperf SECONDS: raw TCP loopback stream, 1 MiB writes; sets
# BENCH_VALUE to MiB/s ("-" on failure). Not for a command substitution: the
# server's pid must reach the clean-up trap.
bench_iperf() {
  local secs=$1 port srv
  port=$(bench_ports 1)
  iperf3 -s -p "$port" -B 127.0.0.1 > /dev/null 2>&1 &
  srv=$!; bench_track $srv
  sleep 0.5
  BENCH_VALUE=$(iperf3 -c 127.0.0.1 -p "$port" -l 1M -t "$secs" -J 2>/dev/null \
        | python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/8/1048576))' \
        2>/dev/null || echo -)
  bench_kill_tree $srv
}

# bench_tls_stream FILE CERT KEY: FILE through a TLS 1.3 (AES-GCM) loopback
# stream between two socat ends; sets BENCH_VALUE to MiB/s ("-" on failure).
bench_tls_stream() {
  local file=$1 cert=$2 key=$3 port srv t0 t1 size
  port=$(bench_ports 1)
  size=$(stat -c %s "$file")
  socat -u -b 262144 OPEN:"$file",rdonly \
    OPENSSL-LISTEN:"$port",bind=127.0.0.1,reuseaddr,cert="$cert",key="$key",verify=0,openssl-min-proto-version=TLS1.3 \
    2> /dev/null &
  srv=$!; bench_track $srv
  sleep 0.3
  t0=$(now_us)
  socat -u -b 262144 OPENSSL:127.0.0.1:"$port",verify=0,openssl-min-proto-version=TLS1.3 \
    OPEN:/dev/null,wronly 2> /dev/null || { bench_kill_tree $srv; BENCH_VALUE=-; return; }
  t1=$(now_us)
  bench_kill_tree $srv
  BENCH_VALUE=$(awk -v b="$size" -v us=$((t1 - t0)) 'BEGIN {printf "%.1f", b / 1048576 / (us / 1e6)}')
}

# bench_tls_cert DIR: an unencrypted throw-away certificate and key for the
# peers and socat (DIR/peer-cert.pem, DIR/peer-key.pem).
bench_tls_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -keyout "$1/peer-key.pem" -out "$1/peer-cert.pem" > /dev/null 2>&1
  cat "$1/peer-cert.pem" "$1/peer-key.pem" > "$1/peer-both.pem"
  chmod 0600 "$1/peer-key.pem" "$1/peer-both.pem"
}

# --- load client results -------------------------------------------------------

mibs() { awk -v b="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.1f", b / 1048576 / t; else print "-" }'; }
# json FIELD: a field of the load client's JSON line on stdin
json() { python3 -c "import json,sys; print(json.load(sys.stdin)[sys.argv[1]])" "$1"; }
show_errors() {
  python3 -c "import json,sys; e=json.load(sys.stdin)['errors']; e and print('   first errors:', e)" >&2 || true
}

# bench_memory_under_load SERVER SERVER_PID CLIENTS LOAD_PID JSON WHAT: once
# the load client (started in the background with --ready-file $BENCH_WORK/ready)
# has every transfer running, samples and records the server's memory, then
# collects the load client's result and reports its failures.
bench_memory_under_load() {
  local s=$1 spid=$2 clients=$3 lp=$4 out=$5 what=$6 i rss priv nproc f
  for i in $(seq 300); do [ -e "$BENCH_WORK/ready" ] && break; sleep 0.1; done
  if [ -e "$BENCH_WORK/ready" ]; then
    sleep 0.3
    read -r rss priv nproc < <(bench_mem "$spid")
    bench_record "memory, $clients downloads: RSS" "$s" "$rss" MiB
    bench_record "memory, $clients downloads: private" "$s" "$priv" MiB
    say "memory loaded $s: RSS $rss MiB, private $priv MiB, $nproc processes"
  else
    say "   $s: the $clients downloads did not all start"
    bench_record "memory, $clients downloads: RSS" "$s" - MiB 1
  fi
  wait "$lp" || true
  f=$(json failed < "$out" 2>/dev/null || echo "$clients")
  [ "$f" = 0 ] || { say "   $s: $f of the throttled $what failed"; show_errors < "$out"; }
}

# bench_memory_idle SERVERS...: records each server's idle memory; the pid
# of a server is read from the caller's PID array.
bench_memory_idle() {
  local s rss priv nproc
  sleep 1
  for s in "$@"; do
    read -r rss priv nproc < <(bench_mem "${PID[$s]}")
    bench_record "memory idle: RSS" "$s" "$rss" MiB
    bench_record "memory idle: private" "$s" "$priv" MiB
    say "memory idle $s: RSS $rss MiB, private $priv MiB, $nproc processes"
  done
}

# run_rounds NAME FUNCTION: FUNCTION SERVER per round and server of
# $SERVERS, interleaved, $ROUNDS times.
# With BENCH_ONLY set (names of test functions, blank-separated), only
# those tests run.
BENCH_ONLY=
run_rounds() {
  local name=$1 fn=$2 r s
  if [ -n "$BENCH_ONLY" ] && [[ " $BENCH_ONLY " != *" $fn "* ]]; then return 0; fi
  say "== $name"
  for r in $(seq "$ROUNDS"); do
    for s in $SERVERS; do
      $fn "$s"
    done
  done
}

# --- ZorvaSvr ---------------------------------------------------------------

# Test runs hold this lock while they start the daemon; the benchmark takes
# it too (kept on descriptor 9 until the script ends) instead of failing on
# their markers. ZORVA_LOCK_HELD=9 in the environment tells a program
# started from here (stress.py) that descriptor 9 holds it already.
ZORVA_HOST_LOCK=/run/zorva-daemon.lock

zorva_refuse_if_running() {
  if [ -z "${ZORVA_LOCK_HELD:-}" ]; then
    exec 9>>"$ZORVA_HOST_LOCK"
    flock -w 1800 9 || die "another run held $ZORVA_HOST_LOCK for 30 minutes"
    export ZORVA_LOCK_HELD=9
  fi
  if [ -e "$ZORVA_PID_FILE" ] || [ -e "$ZORVA_SEM" ]; then
    die "a ZorvaSvr is running on this host ($ZORVA_PID_FILE or $ZORVA_SEM exists); only one may run: stop it first"
  fi
}

# zorva_build BUILD_DIR: Release build of the daemon, tests off.
zorva_build() {
  local build=$1
  cmake -S "$BENCH_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF > /dev/null
  cmake --build "$build" -j2 --target ZorvaSvr ZorvaPass > /dev/null
}

# zorva_instance DIR BUILD SET_INI_TEXT SHARE_LINE: a private instance with
# the given set.ini and share, made by scripts/make-instance.sh (accounts,
# certificate and key). Sets ZORVA_INST, ZORVA_DEMO_PASS, ZORVA_KEEPER_PASS.
zorva_instance() {
  local inst=$1 build=$2 ini=$3 share=$4
  mkdir -p "$inst/config"
  printf '%s\n' "$ini" > "$inst/config/set.ini"
  printf '%s\n' "$share" > "$inst/config/myshare.txt"
  bash "$BENCH_ROOT/scripts/make-instance.sh" "$inst" "$build" > /dev/null
  ZORVA_INST=$inst
  ZORVA_DEMO_PASS=$(awk '$1=="demo"{print $2}' "$inst/credentials.txt")
  ZORVA_KEEPER_PASS=$(awk '$1=="keeper"{print $2}' "$inst/credentials.txt")
}

# zorva_start FTP_PORT: starts the instance's daemon; sets ZORVA_PID.
zorva_start() {
  local port=$1 i
  zorva_refuse_if_running
  "$ZORVA_INST/ZorvaSvr" < /dev/null > /dev/null 2>&1 || die "ZorvaSvr did not start"
  ZORVA_STARTED=1
  for i in $(seq 100); do
    [ -s "$ZORVA_PID_FILE" ] && break
    sleep 0.1
  done
  ZORVA_PID=$(cat "$ZORVA_PID_FILE")
  bench_wait_port "$port" 20 || die "ZorvaSvr does not listen on $port"
}

# zorva_stop: stops the daemon this script started (by its stop command,
# then by pid if it does not go), and waits for its markers to go.
zorva_stop() {
  [ "$ZORVA_STARTED" = 1 ] || return 0
  ZORVA_STARTED=0
  local pid i
  pid=$(cat "$ZORVA_PID_FILE" 2>/dev/null || true)
  "$ZORVA_INST/ZorvaSvr" -stop > /dev/null 2>&1 || true
  for i in $(seq 150); do
    [ -e "$ZORVA_PID_FILE" ] || break
    sleep 0.1
  done
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null \
     && [ "$(readlink "/proc/$pid/exe")" = "$ZORVA_INST/ZorvaSvr" ]; then
    say "ZorvaSvr did not stop in 15 s; killing pid $pid"
    kill -KILL "$pid" 2>/dev/null || true
    "$ZORVA_INST/ZorvaSvr" -delete > /dev/null 2>&1 || true
  fi
}
