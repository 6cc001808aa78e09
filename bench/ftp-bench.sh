#!/bin/bash
# FTP server benchmark: ZorvaSvr against vsftpd and pure-ftpd on loopback,
# in one run, with the same clients for every server. Each test runs in
# interleaved rounds (every server once per round) with the server order
# changing from round to round (printed per round), and reports the median
# with min-max and a verdict: ZorvaSvr ahead of or behind a peer only where
# their ranges do not overlap, otherwise equal. Every server negotiates the
# same TLS version, suite and group; what each negotiated is in the table.
# Logins are measured with the peers checking SHA-512 crypt and again with
# DES crypt, whose check costs about what the daemon's does; the cost of
# each check is in the table. Also measured: memory (PSS and USS over every
# process of a server) idle and under 32 downloads, and the physical
# references (raw TCP stream with iperf3, raw TLS stream between two socat
# ends on the servers' TLS settings).
#
#   bench/ftp-bench.sh [--quick] [--rounds N] [--out FILE] [--build DIR]
#
#   --quick     small sizes (64 MiB file, 3 rounds, 4 clients, 1 000-file
#               listing) to check the script end to end
#   --rounds N  rounds per test (default 6: with three servers every order
#               once; use a multiple of 3 so that each server has each place
#               in the order equally often)
#   --out FILE  also write the Markdown results table to FILE
#   --build DIR build folder of the daemon (default build-bench)
#   --only "T..." only these tests (names of the t_* functions, e.g.
#               "t_stor t_retr"); memory and references are left out
#   --upload-tmpfs
#               every server's upload folder on its own tmpfs, so that STOR
#               measures the servers and not the disk's file system
#
# Needs root (peers, throw-away system accounts, the daemon's pid file).
# Refuses to run while another ZorvaSvr runs on the host.
# Holds the host-wide daemon lock (/run/zorva-daemon.lock) from the start,
# so daemon test runs wait for it instead of failing on its markers.
# Every process it starts is stopped by pid and its work folder in /tmp
# removed at the end and on SIGTERM (after the running step). Ctrl-C is
# acted on only when the running tool dies of it; one that handles it
# itself (curl) lets the run go on: stop a run with `kill -TERM PID`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench-lib.sh
source "$here/bench-lib.sh"

ROUNDS=6
BIG_MIB=1024       # single-stream file
MID_MIB=64         # per-client file of the concurrent runs
CONCURRENT="32 60"
MEM_CLIENTS=32
LIST_FILES=10000
SMALL_FILES=1000
LOGINS=1000
IPERF_SECS=5
BUILD=$BENCH_ROOT/build-bench
BENCH_OUT=
UPLOAD_TMPFS=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) ROUNDS=3; BIG_MIB=64; MID_MIB=16; CONCURRENT="4"; MEM_CLIENTS=4
             LIST_FILES=1000; SMALL_FILES=100; LOGINS=100; IPERF_SECS=2 ;;
    --rounds) ROUNDS=$2; shift ;;
    --out) BENCH_OUT=$(realpath -m "$2"); shift ;;
    --build) BUILD=$(realpath -m "$2"); shift ;;
    --only) BENCH_ONLY=$2; shift ;;
    --upload-tmpfs) UPLOAD_TMPFS=1 ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
LOAD="python3 $here/load_client.py"

# Tools of this benchmark, installed only when missing. vsftpd and pure-ftpd
# conflict as packages: vsftpd is installed, pure-ftpd's package is only
# unpacked into the build folder and run from there.
install_missing() {
  bench_install vsftpd iperf3 socat lftp curl python3 openssl \
    libcap2 libcrypt1 libpam0g libsodium23 libssl3 procps
  bench_unpack_deb pure-ftpd "$BUILD/peers/pure-ftpd"
}

[ "$(id -u)" -eq 0 ] || die "run as root (servers, pid file, test account)"
zorva_refuse_if_running
bench_setup_traps
install_missing
say "building ZorvaSvr (Release) in $BUILD"
zorva_build "$BUILD"
bench_workdir zorva-ftp-bench
W=$BENCH_WORK
: > "$W/results.tsv"

# --- data -------------------------------------------------------------------
say "making test data in $W/data"
mkdir -p "$W/data/list" "$W/data/small" "$W/data/up"
head -c $((BIG_MIB << 20)) /dev/urandom > "$W/data/big.bin"
head -c $((MID_MIB << 20)) /dev/urandom > "$W/data/mid.bin"
bench_make_lists "$W/data" "$LIST_FILES" "$SMALL_FILES"
chmod -R a+rX "$W/data"
cat "$W/data/big.bin" "$W/data/mid.bin" > /dev/null   # into the page cache
BIG=$((BIG_MIB << 20)); MID=$((MID_MIB << 20))

read -r P_ZORVA P_ECON P_HTTP P_HTTPS P_VSFTPD P_PURE < <(bench_ports 6)
bench_make_user "$W/data"
chown "$BENCH_USER" "$W/data/up"
bench_tls_cert "$W"
bench_tls_conf "$W"

# --- ZorvaSvr -----------------------------------------------------------------
ZORVA_INI="# benchmark instance
[Zorva_ftp]
Service_portv4=$P_ZORVA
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
Max_ipsession=0
[Zorva_threadpool]
Pool_low=12
Pool_high=32
Pool_maxthread=128"
zorva_instance "$W/zorva" "$BUILD" "$ZORVA_INI" "0*bench*$W/data"
if [ "$UPLOAD_TMPFS" = 1 ]; then
  # Room for one upload (and the one being replaced) per server.
  bench_tmpfs "$W/data/up" $((3 * BIG_MIB))m
  bench_tmpfs "$W/zorva/backup" $((2 * BIG_MIB + 64))m
  bench_note "upload folders on tmpfs"
fi
zorva_start "$P_ZORVA"

# --- vsftpd -------------------------------------------------------------------
mkdir -p "$W/vsftpd/empty"
cat > "$W/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$P_VSFTPD
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pam_service_name=vsftpd
secure_chroot_dir=$W/vsftpd/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
max_clients=200
max_per_ip=200
xferlog_enable=NO
dirmessage_enable=NO
vsftpd_log_file=$W/vsftpd/vsftpd.log
ssl_enable=YES
rsa_cert_file=$W/peer-cert.pem
rsa_private_key_file=$W/peer-key.pem
allow_anon_ssl=NO
force_local_data_ssl=NO
force_local_logins_ssl=NO
require_ssl_reuse=NO
CONF
OPENSSL_CONF=$BENCH_TLS_CONF /usr/sbin/vsftpd "$W/vsftpd/vsftpd.conf" > "$W/vsftpd/stdout.log" 2>&1 &
VSFTPD_PID=$!; bench_track $VSFTPD_PID

# --- pure-ftpd ----------------------------------------------------------------
PURE_OPTS=(-S "127.0.0.1,$P_PURE" -4 -l unix -E -H -c 200 -C 200 -L 100000:8
           -Y 1 -2 "$W/peer-cert.pem,$W/peer-key.pem")
OPENSSL_CONF=$BENCH_TLS_CONF "$BUILD/peers/pure-ftpd/usr/sbin/pure-ftpd" "${PURE_OPTS[@]}" > "$W/pure.log" 2>&1 &
PURE_PID=$!; bench_track $PURE_PID

bench_wait_port "$P_VSFTPD" 20 || die "vsftpd did not start: $(cat "$W/vsftpd/stdout.log")"
bench_wait_port "$P_PURE" 20 || die "pure-ftpd did not start: $(cat "$W/pure.log")"

SERVERS="zorva vsftpd pure-ftpd"
# URLP: path prefix in curl's URLs (curl changes into each folder); FPATH:
# the prefix of the paths that Python clients send (the daemon takes a path
# with a slash only when it is absolute).
# DUSER/DPASS: the account of the second pair of login rows (the peers'
# DES-crypt account; the daemon has one kind of check only).
declare -A PORT USER PASS DUSER DPASS URLP FPATH UPUSER UPPASS UPPATH UPFILE PID CHECK
PORT[zorva]=$P_ZORVA; USER[zorva]=demo; PASS[zorva]=$ZORVA_DEMO_PASS; URLP[zorva]=bench/; FPATH[zorva]=/bench/
DUSER[zorva]=demo; DPASS[zorva]=$ZORVA_DEMO_PASS
UPUSER[zorva]=keeper.BACK; UPPASS[zorva]=$ZORVA_KEEPER_PASS; UPPATH[zorva]=up.bin
UPFILE[zorva]=$W/zorva/backup/up.bin; PID[zorva]=$ZORVA_PID
for s in vsftpd pure-ftpd; do
  USER[$s]=$BENCH_USER; PASS[$s]=$BENCH_USER_PASS; URLP[$s]=; FPATH[$s]=
  DUSER[$s]=$BENCH_DES_USER; DPASS[$s]=$BENCH_DES_PASS
  UPUSER[$s]=$BENCH_USER; UPPASS[$s]=$BENCH_USER_PASS; UPPATH[$s]=up/$s.bin
  UPFILE[$s]=$W/data/up/$s.bin
done
PORT[vsftpd]=$P_VSFTPD; PID[vsftpd]=$VSFTPD_PID
PORT[pure-ftpd]=$P_PURE; PID[pure-ftpd]=$PURE_PID

cat <<INFO
FTP benchmark: $ROUNDS rounds, file $BIG_MIB MiB, concurrent clients of $MID_MIB MiB each: $CONCURRENT
ZorvaSvr $ZORVA_INST (pid $ZORVA_PID) on 127.0.0.1:$P_ZORVA; set.ini:
$(sed 's/^/    /' "$ZORVA_INST/config/set.ini")
vsftpd $(dpkg-query -W -f='${Version}' vsftpd) (pid $VSFTPD_PID) on 127.0.0.1:$P_VSFTPD, config $W/vsftpd/vsftpd.conf
pure-ftpd 1.0.50 (pid $PURE_PID) on 127.0.0.1:$P_PURE: ${PURE_OPTS[*]}
load average: $(cut -d' ' -f1-3 /proc/loadavg)
INFO
bench_note "ZorvaSvr: Max_users=63, per-address caps off, Pool_low=12, Pool_high=32, Pool_maxthread=128, Log_level=1, IPv6 off"
bench_note "vsftpd: listen=YES, max_clients=200, max_per_ip=200, ssl_enable=YES, require_ssl_reuse=NO, isolate=NO, seccomp_sandbox=NO"
bench_note "pure-ftpd: ${PURE_OPTS[*]}"
bench_note "TLS: every server started with OPENSSL_CONF naming one file: MinProtocol=MaxProtocol=$BENCH_TLS_VERSION, Ciphersuites=$BENCH_TLS_SUITE, Groups=$BENCH_TLS_GROUP; 2048-bit RSA certificates (the daemon's own, one for both peers); the clients offer their defaults"
bench_note "STOR: the previous upload is deleted and the file systems synced before each upload, outside the timed part"
bench_note "loopback only; file data in the page cache; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

url() { echo "ftp://${USER[$1]}:${PASS[$1]}@127.0.0.1:${PORT[$1]}/${URLP[$1]}$2"; }

# --- what a login's password check costs ------------------------------------
# The daemon compares the password with the one it deciphered when it loaded
# its accounts: no hash per login. The peers hash it with crypt(3) against
# the system account's stored hash, measured here for both accounts.
SHA_MS=$(bench_check_cost "$BENCH_USER" "$BENCH_USER_PASS")
DES_MS=$(bench_check_cost "$BENCH_DES_USER" "$BENCH_DES_PASS")
CHECK[zorva]="comparison with the password deciphered at start, no hash (well under 0.001 ms)"
CHECK[vsftpd]="crypt(3) through PAM (pam_unix): SHA-512 crypt, 5000 rounds, $SHA_MS ms; DES crypt $DES_MS ms"
CHECK[pure-ftpd]="crypt(3) on /etc/shadow (-l unix): SHA-512 crypt, 5000 rounds, $SHA_MS ms; DES crypt $DES_MS ms"
for s in $SERVERS; do
  bench_record "password check per login (processor time measured on this machine)" "$s" "${CHECK[$s]}" text
done

# --- TLS of every server ----------------------------------------------------
for s in $SERVERS; do bench_tls_probe "$s" "${PORT[$s]}" ftp; done

# --- memory, idle -------------------------------------------------------------
# shellcheck disable=SC2086
[ -n "$BENCH_ONLY" ] || bench_memory_idle $SERVERS

# --- tests --------------------------------------------------------------------
# curl_get SERVER TEST [--tls] EXTRA...: one download of big.bin; with
# --tls the handshakes curl reports are recorded in the row below TEST.
curl_get() {
  local s=$1 test=$2 tls=0; shift 2
  local out size t
  if [ "${1:-}" = --tls ]; then tls=1; shift; set -- -v "$@"; fi
  out=$(curl -s "$@" -o /dev/null -w '%{size_download} %{time_total}' "$(url "$s" big.bin)" 2> "$W/curl.err" || true)
  read -r size t <<< "$out"
  if [ "${size:-0}" = "$BIG" ]; then
    bench_record "$test" "$s" "$(mibs "$size" "$t")" MiB/s
  else
    say "   $s: $test failed (${size:-0} of $BIG bytes)"
    bench_record "$test" "$s" - MiB/s 1
  fi
  [ $tls = 0 ] || bench_record "$test: TLS negotiated (curl -v)" "$s" "$(bench_curl_tls "$W/curl.err")" text
  rm -f "$W/curl.err"
}
t_retr() { curl_get "$1" "RETR $BIG_MIB MiB, curl"; }
t_retr_tls() { curl_get "$1" "RETR $BIG_MIB MiB, curl FTPS" --tls --ssl-reqd -k; }

# The file system still writes back and frees the previous upload for a
# while after it ends; sync first, so that no server's upload pays for
# the one before it.
t_stor() {
  local s=$1 out size t got
  rm -f "${UPFILE[$s]}"
  sync
  out=$(curl -s -T "$W/data/big.bin" -w '%{size_upload} %{time_total}' \
        "ftp://${UPUSER[$s]}:${UPPASS[$s]}@127.0.0.1:${PORT[$s]}/${UPPATH[$s]}" || true)
  read -r size t <<< "$out"
  got=$(stat -c %s "${UPFILE[$s]}" 2>/dev/null || echo 0)
  if [ "${size:-0}" = "$BIG" ] && [ "$got" = "$BIG" ]; then
    bench_record "STOR $BIG_MIB MiB, curl" "$s" "$(mibs "$size" "$t")" MiB/s
  else
    say "   $s: STOR failed (sent ${size:-0}, stored $got of $BIG bytes)"
    bench_record "STOR $BIG_MIB MiB, curl" "$s" - MiB/s 1
  fi
  rm -f "${UPFILE[$s]}"
}

load() {  # load SERVER MODE ARGS...
  local s=$1 mode=$2; shift 2
  $LOAD "$mode" --port "${PORT[$s]}" --user "${USER[$s]}" --password "${PASS[$s]}" "$@"
}

t_ftplib() {
  local s=$1 out
  out=$(load "$s" ftp-retrbinary --path "${FPATH[$s]}big.bin" --size "$BIG")
  bench_record "RETR $BIG_MIB MiB, ftplib" "$s" "$(json mib_s <<< "$out")" MiB/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

t_loadclient() {
  local s=$1 out
  out=$(load "$s" ftp-get --clients 1 --path "${FPATH[$s]}big.bin" --size "$BIG")
  bench_record "RETR $BIG_MIB MiB, load client (client check)" "$s" "$(json mib_s <<< "$out")" MiB/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

CLIENTS=
t_concurrent() {
  local s=$1 out
  out=$(load "$s" ftp-get --clients "$CLIENTS" --ramp-ms 20 --path "${FPATH[$s]}mid.bin" --size "$MID")
  bench_record "$CLIENTS clients x $MID_MIB MiB: aggregate" "$s" "$(json mib_s <<< "$out")" MiB/s "$(json failed <<< "$out")"
  bench_record "$CLIENTS clients x $MID_MIB MiB: wall time" "$s" "$(json wall_s <<< "$out")" s
  show_errors <<< "$out"
}

t_list() {
  local s=$1 out t lines
  out=$(curl -s -o "$W/list.out" -w '%{time_total}' "$(url "$s" list/)" || echo -)
  lines=$(grep -c 'n[0-9]\{5\}\.txt' "$W/list.out" 2>/dev/null || echo 0)
  if [ "$lines" = "$LIST_FILES" ]; then
    bench_record "LIST of $LIST_FILES files, curl" "$s" "$(awk -v t="$out" 'BEGIN {printf "%.1f", t * 1000}')" ms
  else
    say "   $s: LIST gave $lines of $LIST_FILES names"
    bench_record "LIST of $LIST_FILES files, curl" "$s" - ms 1
  fi
  rm -f "$W/list.out"
}

t_lftp() {
  local s=$1 t0 t1 got
  rm -rf "$W/get"; mkdir "$W/get"
  t0=$(now_us)
  lftp -p "${PORT[$s]}" -u "${USER[$s]},${PASS[$s]}" \
    -e "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; cd ${URLP[$s]}small; mget -O $W/get *; quit" \
    127.0.0.1 > /dev/null 2>&1 || true
  t1=$(now_us)
  got=$(find "$W/get" -type f | wc -l)
  if [ "$got" = "$SMALL_FILES" ]; then
    bench_record "$SMALL_FILES small files, lftp mget" "$s" "$(awk -v us=$((t1 - t0)) 'BEGIN {printf "%.2f", us / 1e6}')" s
  else
    say "   $s: lftp fetched $got of $SMALL_FILES files"
    bench_record "$SMALL_FILES small files, lftp mget" "$s" - s $((SMALL_FILES - got))
  fi
  rm -rf "$W/get"
}

t_files() {
  local s=$1 out
  out=$(load "$s" ftp-files --path "${FPATH[$s]}small" --count "$SMALL_FILES")
  bench_record "$SMALL_FILES small files, ftplib" "$s" "$(json wall_s <<< "$out")" s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

PAR=1
t_logins() {
  local s=$1 out
  out=$(load "$s" ftp-logins --count "$LOGINS" --parallel "$PAR")
  bench_record "logins/s, $PAR at a time (peers: SHA-512 crypt account)" "$s" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

t_logins_des() {
  local s=$1 out
  out=$($LOAD ftp-logins --port "${PORT[$s]}" --user "${DUSER[$s]}" --password "${DPASS[$s]}" \
        --count "$LOGINS" --parallel "$PAR")
  bench_record "logins/s, $PAR at a time (peers: DES crypt account)" "$s" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

run_rounds "RETR, curl" t_retr
run_rounds "RETR, curl FTPS" t_retr_tls
run_rounds "STOR, curl" t_stor
run_rounds "RETR, ftplib" t_ftplib
run_rounds "RETR, load client" t_loadclient
for CLIENTS in $CONCURRENT; do
  run_rounds "$CLIENTS concurrent downloads" t_concurrent
done
run_rounds "LIST" t_list
run_rounds "small files, lftp" t_lftp
run_rounds "small files, ftplib" t_files
for PAR in 1 8; do
  run_rounds "logins, $PAR at a time, peers on SHA-512 crypt" t_logins
  run_rounds "logins, $PAR at a time, peers on DES crypt" t_logins_des
done

if [ -z "$BENCH_ONLY" ]; then
# --- memory under load --------------------------------------------------------
# The clients are held at 4 MiB/s each so that every transfer is still
# running when the sample is taken.
say "== memory with $MEM_CLIENTS downloads running"
for s in $SERVERS; do
  rm -f "$W/ready"
  load "$s" ftp-get --clients "$MEM_CLIENTS" --ramp-ms 20 --rate 4194304 \
    --path "${FPATH[$s]}mid.bin" --size "$MID" --ready-file "$W/ready" > "$W/memload.json" &
  lp=$!; bench_track $lp
  bench_memory_under_load "$s" "${PID[$s]}" "$MEM_CLIENTS" "$lp" "$W/memload.json" downloads
done

# --- physical references ------------------------------------------------------
say "== physical references"
for r in $(seq "$ROUNDS"); do
  bench_iperf "$IPERF_SECS"
  bench_record "raw TCP loopback stream (iperf3, 1 MiB writes)" reference "$BENCH_VALUE" MiB/s
  bench_tls_stream "$W/data/big.bin" "$W/peer-cert.pem" "$W/peer-key.pem"
  bench_record "raw TLS stream (socat, $BIG_MIB MiB)" reference "$BENCH_VALUE" MiB/s
  bench_record "raw TLS stream: TLS negotiated (socat)" reference "$BENCH_TLS_SEEN" text
done
fi

bench_note "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
bench_report "FTP server ($ROUNDS rounds; median (min-max))" $SERVERS reference
