# Shell helpers shared by bench/ftp-bench.sh and bench/http-bench.sh:
# package installs, the private ZorvaSvr instance, process tracking and the
# clean-up trap, free ports, memory probes, the server order of each round,
# the common TLS settings and their probes, statistics and the results table
# with its verdict column.
# Sourced, not run. Every process a script starts is recorded by pid and
# stopped by pid; the work folder is removed on every exit path.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZORVA_PID_FILE=/var/run/Zorvasvr.pid
ZORVA_SEM=/dev/shm/sem.Zorvasvr_mutex
BENCH_PIDS=()
BENCH_WORK=
BENCH_USER=
BENCH_USERS=()
BENCH_POLICY_MADE=0
ZORVA_INST=
ZORVA_STARTED=0

# The interpreter behind "python3", looked up once: a version manager's shim
# would cost each of the many short helper calls between the measurements a
# second or more on a busy machine.
BENCH_PYTHON=$(command python3 -c 'import sys; print(sys.executable)' 2> /dev/null || echo python3)
python3() { command "$BENCH_PYTHON" "$@"; }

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
  for p in "${BENCH_USERS[@]}"; do
    id "$p" > /dev/null 2>&1 && userdel "$p" 2>/dev/null || true
  done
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

# bench_make_lists DIR LIST_FILES SMALL_FILES: DIR/list with LIST_FILES
# short text files (a listing to time) and DIR/small with SMALL_FILES files
# of 1-16 KiB, the same bytes every time (fixed seed).
bench_make_lists() {
  mkdir -p "$1/list" "$1/small"
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, nlist, nsmall = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
for i in range(nlist):
    with open(os.path.join(root, "list", "n%05d.txt" % i), "wb") as f:
        f.write(b"x" * rng.randint(0, 200))
for i in range(nsmall):
    with open(os.path.join(root, "small", "f%04d.dat" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1024, 16384)))
PY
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

# bench_wait_listen PORT [SECONDS]: waits until a socket listens on PORT
# without connecting to it (a server that serves one connection, as socat
# does, would take a probe for its client).
bench_wait_listen() {
  local hex i
  hex=$(printf ':%04X ' "$1")
  for i in $(seq $((${2:-20} * 10))); do
    grep -q "$hex[0-9A-F:]* 0A " /proc/net/tcp 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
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

# bench_make_user HOME: throw-away local accounts for the peers that log in
# system users; removed by the trap. Sets BENCH_USER/BENCH_USER_PASS, whose
# password is stored as SHA-512 crypt (5000 rounds: with the system's
# default yescrypt, checking the password would cost each login some 100 ms
# on this machine), and BENCH_DES_USER/BENCH_DES_PASS, stored as DES crypt:
# a check of a few microseconds, as cheap as the daemon's, so that one pair
# of login rows compares the servers and not their hashes.
bench_make_user() {
  local home=$1
  BENCH_USER=zbench$$
  BENCH_USER_PASS=$(openssl rand -hex 8)
  useradd -M -d "$home" -s /bin/sh "$BENCH_USER"
  BENCH_USERS+=("$BENCH_USER")
  printf '%s:%s\n' "$BENCH_USER" "$BENCH_USER_PASS" | chpasswd -c SHA512 -s 5000
  BENCH_DES_USER=zbenchd$$
  # DES crypt reads 8 characters; a longer password would only look stronger.
  BENCH_DES_PASS=$(openssl rand -hex 4)
  useradd -M -d "$home" -s /bin/sh "$BENCH_DES_USER"
  BENCH_USERS+=("$BENCH_DES_USER")
  printf '%s:%s\n' "$BENCH_DES_USER" "$BENCH_DES_PASS" | chpasswd -c DES
}

# bench_check_cost USER PASSWORD: prints the processor milliseconds one
# crypt(3) check of USER's stored hash takes here, the work pam_unix
# (vsftpd) and pure-ftpd's unix authentication do per login ("-" when it
# cannot be measured). Processor time, so that other jobs on the machine do
# not inflate it.
bench_check_cost() {
  local hash
  hash=$(getent shadow "$1" | cut -d: -f2)
  python3 - "$hash" "$2" <<'PY' 2>/dev/null || echo -
import ctypes, sys, time
stored, password = sys.argv[1].encode(), sys.argv[2].encode()
lib = ctypes.CDLL("libcrypt.so.1")
lib.crypt.restype = ctypes.c_char_p
lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
if lib.crypt(password, stored) != stored:
    sys.exit(1)
# Enough checks for about half a second whatever the scheme costs.
t0 = time.process_time(); lib.crypt(password, stored); one = time.process_time() - t0
n = max(20, min(20000, int(0.5 / max(one, 1e-5))))
t0 = time.process_time()
for _ in range(n):
    lib.crypt(password, stored)
print("%.3g" % ((time.process_time() - t0) / n * 1000))
PY
}

# --- memory -----------------------------------------------------------------

# bench_mem PID: "PSS_MiB USS_MiB PROCESSES" summed over the process and
# its descendants (the master and every worker or per-session process).
# PSS charges each shared page in part to every process that maps it and
# USS counts the pages of the process alone, so neither counts a shared
# library once per process the way summed RSS does.
bench_mem() {
  local pids p pss=0 uss=0 n=0 a b c
  pids="$1 $(bench_descendants "$1")"
  for p in $pids; do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    read -r a b c < <(awk '/^Pss:/ {s=$2} /^Private_Clean:/ {pc=$2} /^Private_Dirty:/ {pd=$2}
                           END {print s+0, pc+0, pd+0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0 0")
    pss=$((pss + a)); uss=$((uss + b + c)); n=$((n + 1))
  done
  awk -v s=$pss -v u=$uss -v n=$n 'BEGIN {printf "%.1f %.1f %d\n", s/1024, u/1024, n}'
}

# bench_record_mem WHAT SERVER PSS USS PROCESSES: the three memory rows.
bench_record_mem() {
  bench_record "$1: PSS" "$2" "$3" MiB
  bench_record "$1: USS" "$2" "$4" MiB
  bench_record "$1: processes" "$2" "$5" processes
}

# --- results ----------------------------------------------------------------

# bench_record TEST SERVER VALUE UNIT [FAILED]: one measurement of one round.
# With UNIT "text" VALUE is a description (the TLS a server negotiated, the
# cost of its password check) shown as it is, not a number.
bench_record() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-0}" >> "$BENCH_WORK/results.tsv"
}

# bench_note TEXT: a line printed under the results table.
bench_note() { printf '%s\n' "$*" >> "$BENCH_WORK/notes.txt"; }

# bench_report TITLE SERVERS...: median (min-max) of every test and server,
# failures summed over the rounds, and a verdict column that sets the first
# server (the daemon) against each of the others except "reference":
# "ahead" or "behind" only where the min-max ranges of the two do not
# overlap, otherwise "equal". Markdown on stdout and in $BENCH_OUT.
bench_report() {
  local title=$1; shift
  python3 - "$BENCH_WORK/results.tsv" "$title" "$@" > "$BENCH_WORK/report.md" <<'PY'
import statistics, sys
from collections import OrderedDict
path, title, servers = sys.argv[1], sys.argv[2], sys.argv[3:]
own = servers[0]
peers = [s for s in servers[1:] if s != "reference"]
# Units where more is better and where less is; rows in other units
# (process counts, descriptions) get no verdict.
HIGHER = {"MiB/s", "1/s"}
LOWER = {"s", "ms", "MiB"}
cells = OrderedDict()
units = {}
for line in open(path):
    test, server, value, unit, failed = line.rstrip("\n").split("\t")
    c = cells.setdefault(test, {}).setdefault(server, {"v": [], "t": [], "f": 0})
    if unit == "text":
        c["t"].append(value)
    elif value not in ("", "-"):
        c["v"].append(float(value))
    c["f"] += int(failed or 0)
    units[test] = unit
def fmt(x):
    return "%.0f" % x if abs(x) >= 100 else ("%.1f" % x if abs(x) >= 10 else "%.2f" % x)
def text_cell(c):
    seen = OrderedDict()
    for t in c["t"]:
        seen[t] = seen.get(t, 0) + 1
    if len(c["t"]) == 1:
        return c["t"][0]
    return "; ".join("%s (n=%d)" % (t, n) for t, n in seen.items())
def number_cell(c, unit):
    if not c["v"]:
        text = "no result"
    elif unit == "processes":
        text = " ".join("%d" % x for x in c["v"])
    else:
        v = c["v"]
        text = fmt(statistics.median(v))
        if len(v) > 1:
            text += " (%s-%s, n=%d)" % (fmt(min(v)), fmt(max(v)), len(v))
    if c["f"]:
        text += " **%d failed**" % c["f"]
    return text
def verdict(row, unit):
    if unit == "text":
        shown = [tuple(sorted(set(row[s]["t"]))) for s in servers if s in row and row[s]["t"]]
        if len(shown) < 2:
            return "-"
        return "same for all" if len(set(shown)) == 1 else "**differs**"
    if unit not in HIGHER and unit not in LOWER:
        return "-"
    mine = row.get(own)
    out = []
    for p in peers:
        theirs = row.get(p)
        if not mine or not theirs or not mine["v"] or not theirs["v"]:
            continue
        if mine["f"] or theirs["f"]:
            out.append("%s: failures" % p)
            continue
        if len(mine["v"]) < 2 or len(theirs["v"]) < 2:
            out.append("one sample")
            continue
        a, b = mine["v"], theirs["v"]
        if max(a) < min(b) or min(a) > max(b):
            better = min(a) > max(b) if unit in HIGHER else max(a) < min(b)
            out.append("ahead of %s" % p if better else "behind %s" % p)
        else:
            out.append("equal to %s" % p)
    if out and all(o == "one sample" for o in out):
        return "- (one sample)"
    return "; ".join(out) if out else "-"
print("## " + title)
print()
print("| test | unit | " + " | ".join(servers) + " | verdict |")
print("|---|---|" + "---:|" * len(servers) + "---|")
for test, row in cells.items():
    unit = units[test]
    out = []
    for s in servers:
        c = row.get(s)
        if not c or (not c["v"] and not c["t"] and not c["f"]):
            out.append("-")
        elif unit == "text":
            out.append(text_cell(c))
        else:
            out.append(number_cell(c, unit))
    print("| %s | %s | %s | %s |" % (test, "" if unit == "text" else unit,
                                     " | ".join(out), verdict(row, unit)))
print()
print("- verdict: %s against each peer; \"ahead\" or \"behind\" only where the "
      "min-max ranges of the two do not overlap, otherwise \"equal\"; more is "
      "better in MiB/s and 1/s, less in s, ms and MiB; a row of one sample per "
      "server gets none" % own)
PY
  if [ -s "$BENCH_WORK/notes.txt" ]; then
    sed 's/^/- /' "$BENCH_WORK/notes.txt" >> "$BENCH_WORK/report.md"
  fi
  cat "$BENCH_WORK/report.md"
  if [ -n "${BENCH_OUT:-}" ]; then cp "$BENCH_WORK/report.md" "$BENCH_OUT"; fi
}

# --- TLS ----------------------------------------------------------------------

# Every server negotiates the same protocol version, cipher suite and key
# exchange group, so that the FTPS and HTTPS rows compare the servers and
# not their defaults. The suite is the first of the TLS library's default
# list, the one the daemon picks for a client that offers them all; the
# group is P-256 because vsftpd and pure-ftpd fix it in their code. The
# daemon, vsftpd, pure-ftpd and the socat reference read the settings from
# one OpenSSL configuration (OPENSSL_CONF); nginx is given the same values
# with its own directives. The clients offer their defaults, so what is
# negotiated is what each server chose.
BENCH_TLS_VERSION=TLSv1.3
BENCH_TLS_SUITE=TLS_AES_256_GCM_SHA384
BENCH_TLS_GROUP=P-256
BENCH_TLS_NGINX_GROUP=prime256v1
# Offered alone, each of these must be refused by every server.
BENCH_TLS_OTHERS="TLS_AES_128_GCM_SHA256 TLS_CHACHA20_POLY1305_SHA256"
BENCH_TLS_CONF=

# bench_tls_conf DIR: writes the servers' OpenSSL configuration into DIR and
# sets BENCH_TLS_CONF to it.
bench_tls_conf() {
  BENCH_TLS_CONF=$1/openssl-servers.cnf
  cat > "$BENCH_TLS_CONF" <<CNF
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
MinProtocol = $BENCH_TLS_VERSION
MaxProtocol = $BENCH_TLS_VERSION
Ciphersuites = $BENCH_TLS_SUITE
Groups = $BENCH_TLS_GROUP
CNF
}

# bench_tls_probe SERVER PORT [ftp]: one handshake with openssl s_client
# offering its defaults (after AUTH TLS with "ftp"), recorded as a row of
# version, suite, group, signature and key size; then TLS 1.2 and each other
# suite offered alone, recorded as refused or accepted.
bench_tls_probe() {
  local s=$1 port=$2 start=() out hs group sig bits accepted=() o
  [ "${3:-}" = ftp ] && start=(-starttls ftp)
  out=$(timeout 15 openssl s_client -connect "127.0.0.1:$port" "${start[@]}" < /dev/null 2>&1 || true)
  hs=$(sed -n 's/^New, \([^,]*\), Cipher is \(.*\)$/\1 \2/p' <<< "$out" | head -n 1)
  group=$(sed -n 's/^Server Temp Key: \(ECDH, \)\{0,1\}\([^,]*\),.*$/\2/p' <<< "$out" | head -n 1)
  sig=$(sed -n 's/^Peer signature type: //p' <<< "$out" | head -n 1)
  bits=$(sed -n 's/^Server public key is \([0-9]*\) bit.*$/\1/p' <<< "$out" | head -n 1)
  if [ -z "$hs" ] || [[ "$hs" == *"(NONE)"* ]]; then
    say "   $s: no TLS handshake on port $port"
    bench_record "TLS handshake (openssl s_client, defaults offered)" "$s" "no handshake" text 1
  else
    bench_record "TLS handshake (openssl s_client, defaults offered)" "$s" "$hs, ${group:-?}, ${sig:-?} ${bits:-?}" text
  fi
  for o in -tls1_2 $BENCH_TLS_OTHERS; do
    if [ "$o" = -tls1_2 ]; then set -- -tls1_2; else set -- -ciphersuites "$o"; fi
    out=$(timeout 15 openssl s_client -connect "127.0.0.1:$port" "${start[@]}" "$@" < /dev/null 2>&1 || true)
    if grep -q '^New, TLS' <<< "$out"; then accepted+=("${o#-}"); fi
  done
  if [ ${#accepted[@]} -eq 0 ]; then
    bench_record "TLS 1.2, and each other TLS 1.3 suite, offered alone" "$s" "refused" text
  else
    bench_record "TLS 1.2, and each other TLS 1.3 suite, offered alone" "$s" "accepted: ${accepted[*]}" text
  fi
}

# bench_curl_tls FILE: the handshakes in curl -v output FILE as
# "VERSION SUITE" (distinct ones joined with " + ") and their count.
bench_curl_tls() {
  local seen n
  seen=$(sed -n 's/^\* SSL connection using \(.*\) \/ \(.*\)$/\1 \2/p' "$1" | sort | uniq | paste -sd+ - | sed 's/+/ + /g')
  n=$(grep -c '^\* SSL connection using' "$1" || true)
  if [ -z "$seen" ]; then echo "no TLS seen"
  elif [ "$n" = 1 ]; then echo "$seen, 1 handshake"
  else echo "$seen, $n handshakes"; fi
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

# bench_tls_stream FILE CERT KEY: FILE through a TLS loopback stream
# between two socat ends, both on the servers' TLS settings; sets
# BENCH_VALUE to MiB/s ("-" on failure) and BENCH_TLS_SEEN to the version
# and suite the client end reports.
bench_tls_stream() {
  local file=$1 cert=$2 key=$3 port srv t0 t1 size ver suite
  port=$(bench_ports 1)
  size=$(stat -c %s "$file")
  BENCH_TLS_SEEN="no TLS seen"
  OPENSSL_CONF=$BENCH_TLS_CONF socat -u -b 262144 OPEN:"$file",rdonly \
    OPENSSL-LISTEN:"$port",bind=127.0.0.1,reuseaddr,cert="$cert",key="$key",verify=0 \
    2> /dev/null &
  srv=$!; bench_track $srv
  bench_wait_listen "$port" 10 || { bench_kill_tree $srv; BENCH_VALUE=-; return; }
  t0=$(now_us)
  OPENSSL_CONF=$BENCH_TLS_CONF socat -d -d -u -b 262144 OPENSSL:127.0.0.1:"$port",verify=0 \
    OPEN:/dev/null,wronly 2> "$BENCH_WORK/socat.log" || { bench_kill_tree $srv; BENCH_VALUE=-; return; }
  t1=$(now_us)
  bench_kill_tree $srv
  ver=$(sed -n 's/.*SSL proto version used: //p' "$BENCH_WORK/socat.log" | head -n 1)
  suite=$(sed -n 's/.*SSL connection using //p' "$BENCH_WORK/socat.log" | head -n 1)
  [ -n "$ver$suite" ] && BENCH_TLS_SEEN="$ver $suite"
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
  local s=$1 spid=$2 clients=$3 lp=$4 out=$5 what=$6 i pss uss nproc f
  for i in $(seq 300); do [ -e "$BENCH_WORK/ready" ] && break; sleep 0.1; done
  if [ -e "$BENCH_WORK/ready" ]; then
    sleep 0.3
    read -r pss uss nproc < <(bench_mem "$spid")
    bench_record_mem "memory, $clients downloads" "$s" "$pss" "$uss" "$nproc"
    say "memory loaded $s: PSS $pss MiB, USS $uss MiB, $nproc processes"
  else
    say "   $s: the $clients downloads did not all start"
    bench_record "memory, $clients downloads: PSS" "$s" - MiB 1
  fi
  wait "$lp" || true
  f=$(json failed < "$out" 2>/dev/null || echo "$clients")
  [ "$f" = 0 ] || { say "   $s: $f of the throttled $what failed"; show_errors < "$out"; }
}

# bench_memory_idle SERVERS...: records each server's idle memory; the pid
# of a server is read from the caller's PID array.
bench_memory_idle() {
  local s pss uss nproc
  sleep 1
  for s in "$@"; do
    read -r pss uss nproc < <(bench_mem "${PID[$s]}")
    bench_record_mem "memory idle" "$s" "$pss" "$uss" "$nproc"
    say "memory idle $s: PSS $pss MiB, USS $uss MiB, $nproc processes"
  done
}

# bench_round_order R: the servers of $SERVERS in the order of round R
# (from 1): the rotations of the list, then the rotations of the list
# reversed. With three servers six rounds run every order once, so each
# server is first, in the middle and last equally often and follows each of
# the others equally often: none always inherits the same neighbour's
# after-effects (write-back of an upload, page cache, sockets in TIME_WAIT).
bench_round_order() {
  local r=$(($1 - 1)) list n i out=()
  read -r -a list <<< "$SERVERS"
  n=${#list[@]}
  if [ $(((r / n) % 2)) = 1 ]; then
    local rev=()
    for ((i = n - 1; i >= 0; i--)); do rev+=("${list[i]}"); done
    list=("${rev[@]}")
  fi
  for ((i = 0; i < n; i++)); do out+=("${list[(i + r) % n]}"); done
  echo "${out[*]}"
}

# run_rounds NAME FUNCTION: FUNCTION SERVER per round and server of
# $SERVERS, $ROUNDS times, in the order bench_round_order gives each round
# (printed per round).
# With BENCH_ONLY set (names of test functions, blank-separated), only
# those tests run.
BENCH_ONLY=
BENCH_ORDER_NOTED=0
run_rounds() {
  local name=$1 fn=$2 r s order
  if [ -n "$BENCH_ONLY" ] && [[ " $BENCH_ONLY " != *" $fn "* ]]; then return 0; fi
  if [ "$BENCH_ORDER_NOTED" = 0 ]; then
    local all=()
    for r in $(seq "$ROUNDS"); do all+=("$r: $(bench_round_order "$r")"); done
    bench_note "server order of the rounds, the same in every test: $(IFS=';'; echo "${all[*]}" | sed 's/;/; /g')"
    BENCH_ORDER_NOTED=1
  fi
  say "== $name"
  local t0=$SECONDS
  for r in $(seq "$ROUNDS"); do
    order=$(bench_round_order "$r")
    say "   round $r/$ROUNDS: $order"
    for s in $order; do
      $fn "$s"
    done
  done
  say "   ($((SECONDS - t0)) s)"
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

# zorva_build BUILD_DIR: Release build of the daemon, tests off, through
# ccache where it is installed (the machine is shared with other builds).
zorva_build() {
  local build=$1 launcher=()
  if command -v ccache > /dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$BENCH_ROOT")}
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$BENCH_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF "${launcher[@]}" > /dev/null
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
  # On the common TLS settings when the script made them (bench_tls_conf).
  env ${BENCH_TLS_CONF:+OPENSSL_CONF="$BENCH_TLS_CONF"} "$ZORVA_INST/ZorvaSvr" \
    < /dev/null > /dev/null 2>&1 || die "ZorvaSvr did not start"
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
