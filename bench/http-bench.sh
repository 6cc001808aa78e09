#!/bin/bash
# HTTP download-link benchmark: mapped files of ZorvaSvr against nginx
# serving the same files, once with sendfile on and once off, on loopback,
# in interleaved rounds (every server once per round, the order changing
# from round to round and printed per round): median with min-max and a
# verdict, ZorvaSvr ahead of or behind an nginx only where their ranges do
# not overlap, otherwise equal. The file is mapped with the FTP command MAPF
# from 127.0.0.1 (a normal map answers only the address that made it); the
# link of the "200 <link>" reply is fetched from the HTTP port. Failed
# requests are counted in every row. Every server negotiates the same TLS
# version, suite and group; what each negotiated is in the table. Memory is
# PSS and USS over every process of a server (nginx: master and workers).
#
#   bench/http-bench.sh [--quick] [--rounds N] [--out FILE] [--build DIR]
#                       [--only "T..."]
#
#   --quick     small sizes (64 MiB file, 3 rounds, 4 clients, 100 ranges)
#   --rounds N  rounds per test (default 6: with three servers every order
#               once; use a multiple of 3)
#   --out FILE  also write the Markdown results table to FILE
#   --build DIR build folder of the daemon (default build-bench)
#   --only "T..." only these tests (names of the t_* functions, e.g.
#               "t_conns"); memory and the reference are left out
#
# Needs root. Refuses to run while another ZorvaSvr runs on the host.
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
BIG_MIB=1024        # whole-file, ranged, aria2c and HTTPS fetches
MAP_MIB=16          # file of the concurrent clients
SMALL_BYTES=4096    # file of the connection-rate runs
CONCURRENT="32 64"
MEM_CLIENTS=32
RANGES=500
CONNS=2000
IPERF_SECS=5
BUILD=$BENCH_ROOT/build-bench
BENCH_OUT=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) ROUNDS=3; BIG_MIB=64; CONCURRENT="4"; MEM_CLIENTS=4; RANGES=100
             CONNS=200; IPERF_SECS=2 ;;
    --rounds) ROUNDS=$2; shift ;;
    --out) BENCH_OUT=$(realpath -m "$2"); shift ;;
    --build) BUILD=$(realpath -m "$2"); shift ;;
    --only) BENCH_ONLY=$2; shift ;;
    -h|--help) sed -n '2,31p' "$0"; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
LOAD="python3 $here/load_client.py"

# Tools of this benchmark, installed only when missing.
install_missing() {
  bench_install nginx aria2 iperf3 curl python3 openssl procps
}

[ "$(id -u)" -eq 0 ] || die "run as root (nginx, the daemon's pid file)"
zorva_refuse_if_running
bench_setup_traps
install_missing
say "building ZorvaSvr (Release) in $BUILD"
zorva_build "$BUILD"
bench_workdir zorva-http-bench
W=$BENCH_WORK
: > "$W/results.tsv"

# --- data -------------------------------------------------------------------
say "making test data in $W/data"
mkdir -p "$W/data"
head -c $((BIG_MIB << 20)) /dev/urandom > "$W/data/big.bin"
head -c $((MAP_MIB << 20)) /dev/urandom > "$W/data/map16.bin"
head -c "$SMALL_BYTES" /dev/urandom > "$W/data/small.bin"
chmod -R a+rX "$W/data"
cat "$W/data/big.bin" "$W/data/map16.bin" > /dev/null   # into the page cache
BIG=$((BIG_MIB << 20)); MAPSZ=$((MAP_MIB << 20))

read -r P_FTP P_ECON P_HTTP P_HTTPS P_ON P_ON_TLS P_OFF P_OFF_TLS < <(bench_ports 8)
bench_tls_cert "$W"
bench_tls_conf "$W"

# --- ZorvaSvr -----------------------------------------------------------------
ZORVA_INI="# benchmark instance
[Zorva_ftp]
Service_portv4=$P_FTP
Service_enablev6=0
Max_users=63
Max_ipusers=0
[Zorva_extend]
Econ_portv4=$P_ECON
Econ_portv6=$P_ECON
Log_level=1
Ftp_autoremovelastmap=0
[Zorva_http]
Service_portv4=$P_HTTP
Enable_httpsv4=1
Service_sslv4port=$P_HTTPS
Max_session=128
Max_ipsession=0
[Zorva_threadpool]
Pool_low=12
Pool_high=32
Pool_maxthread=160"
zorva_instance "$W/zorva" "$BUILD" "$ZORVA_INI" "0*bench*$W/data"
zorva_start "$P_FTP"

# --- nginx, sendfile on and off -----------------------------------------------
# nginx_start NAME PORT TLS_PORT on|off: sets NGINX_PID
nginx_start() {
  local name=$1 port=$2 tport=$3 sf=$4 dir=$W/$1
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
user nobody nogroup;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile $sf;
  tcp_nopush on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tport ssl;
    ssl_certificate $W/peer-cert.pem;
    ssl_certificate_key $W/peer-key.pem;
    # The common TLS settings of bench-lib.sh, in nginx's own terms.
    ssl_protocols $BENCH_TLS_VERSION;
    ssl_conf_command Ciphersuites $BENCH_TLS_SUITE;
    ssl_ecdh_curve $BENCH_TLS_NGINX_GROUP;
    root $W/data;
  }
}
CONF
  OPENSSL_CONF=$BENCH_TLS_CONF nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;' > "$dir/stdout.log" 2>&1 &
  NGINX_PID=$!; bench_track $NGINX_PID
  bench_wait_port "$port" 20 || die "nginx ($name) did not start: $(cat "$dir/error.log" "$dir/stdout.log")"
}

SERVERS="zorva nginx-sendfile nginx-no-sendfile"
declare -A PORT TPORT PID
PORT[zorva]=$P_HTTP; TPORT[zorva]=$P_HTTPS; PID[zorva]=$ZORVA_PID
nginx_start nginx-sendfile "$P_ON" "$P_ON_TLS" on
PORT[nginx-sendfile]=$P_ON; TPORT[nginx-sendfile]=$P_ON_TLS; PID[nginx-sendfile]=$NGINX_PID
nginx_start nginx-no-sendfile "$P_OFF" "$P_OFF_TLS" off
PORT[nginx-no-sendfile]=$P_OFF; TPORT[nginx-no-sendfile]=$P_OFF_TLS; PID[nginx-no-sendfile]=$NGINX_PID

cat <<INFO
HTTP benchmark: $ROUNDS rounds, file $BIG_MIB MiB, $MAP_MIB MiB map for $CONCURRENT concurrent clients
ZorvaSvr $ZORVA_INST (pid $ZORVA_PID): HTTP 127.0.0.1:$P_HTTP, HTTPS :$P_HTTPS, FTP :$P_FTP; set.ini:
$(sed 's/^/    /' "$ZORVA_INST/config/set.ini")
nginx $(dpkg-query -W -f='${Version}' nginx): sendfile on (pid ${PID[nginx-sendfile]}) :$P_ON/:$P_ON_TLS, off (pid ${PID[nginx-no-sendfile]}) :$P_OFF/:$P_OFF_TLS; 2 workers, access log off
load average: $(cut -d' ' -f1-3 /proc/loadavg)
INFO
bench_note "ZorvaSvr: Max_session=128, per-address caps off, Pool_low=12, Pool_high=32, Pool_maxthread=160, Log_level=1, Ftp_autoremovelastmap=0, IPv6 off; links made with MAPF from 127.0.0.1"
bench_note "nginx: worker_processes 2, access_log off, tcp_nopush on, sendfile on or off; ssl_protocols $BENCH_TLS_VERSION, ssl_conf_command Ciphersuites $BENCH_TLS_SUITE, ssl_ecdh_curve $BENCH_TLS_NGINX_GROUP, a 2048-bit RSA certificate (the same type as the daemon's)"
bench_note "TLS: ZorvaSvr (and nginx as well) started with OPENSSL_CONF naming one file: MinProtocol=MaxProtocol=$BENCH_TLS_VERSION, Ciphersuites=$BENCH_TLS_SUITE, Groups=$BENCH_TLS_GROUP; the clients offer their defaults"
bench_note "loopback only; files in the page cache; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# zorva_map FILE: maps FILE of the share with MAPF; sets LINK to "/<link>"
# or to "" when the command fails (the reply goes to stderr).
zorva_map() {
  LINK=$(python3 - "$P_FTP" "$ZORVA_DEMO_PASS" "$1" <<'PY' || true
import ftplib, sys
port, password, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login("demo", password)
try:
    reply = ftp.sendcmd("MAPF /bench/" + name)
except ftplib.Error as e:
    reply = str(e)
ftp.quit()
if not reply.startswith("200 "):
    sys.stderr.write("MAPF /bench/%s answered: %s\n" % (name, reply))
    sys.exit(1)
print("/" + reply[4:].strip())
PY
)
}

# path SERVER FILE: sets P to the request path of FILE on SERVER ("" when
# the file cannot be mapped).
path() {
  if [ "$1" = zorva ]; then
    zorva_map "$2"; P=$LINK
  else
    P=/$2
  fi
}

unmapped() {  # unmapped SERVER TEST UNIT: records a failed map
  say "   $1: no link, $2 skipped"
  bench_record "$2" "$1" - "$3" 1
}

# --- TLS of every server ----------------------------------------------------
# The daemon drops HTTP and HTTPS connections from an address that holds no
# map before any handshake: map a file first.
zorva_map small.bin
for s in $SERVERS; do bench_tls_probe "$s" "${TPORT[$s]}"; done

# --- memory, idle -------------------------------------------------------------
# shellcheck disable=SC2086
[ -n "$BENCH_ONLY" ] || bench_memory_idle $SERVERS

# curl_whole SERVER TEST SCHEME PORT EXTRA...: one whole-file GET; over
# https the handshake curl reports is recorded in the row below TEST.
curl_whole() {
  local s=$1 test=$2 scheme=$3 port=$4 out code size t; shift 4
  path "$s" big.bin
  [ -n "$P" ] || { unmapped "$s" "$test" MiB/s; return; }
  [ "$scheme" = https ] && set -- -v "$@"
  out=$(curl -s "$@" -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
        "$scheme://127.0.0.1:$port$P" 2> "$W/curl.err" || true)
  read -r code size t <<< "$out"
  if [ "${code:-0}" = 200 ] && [ "${size:-0}" = "$BIG" ]; then
    bench_record "$test" "$s" "$(mibs "$size" "$t")" MiB/s
  else
    say "   $s: $test failed (status ${code:-none}, ${size:-0} of $BIG bytes)"
    bench_record "$test" "$s" - MiB/s 1
  fi
  if [ "$scheme" = https ]; then
    bench_record "$test: TLS negotiated (curl -v)" "$s" "$(bench_curl_tls "$W/curl.err")" text
  fi
  rm -f "$W/curl.err"
}
t_whole() { curl_whole "$1" "GET $BIG_MIB MiB whole, curl" http "${PORT[$1]}"; }
t_whole_tls() { curl_whole "$1" "GET $BIG_MIB MiB whole, curl HTTPS" https "${TPORT[$1]}" -k; }

t_ranges16() {
  local s=$1 test="16 consecutive ranges of $((BIG_MIB / 16)) MiB, curl" piece i out code size t
  local total=0 failed=0 t0 t1
  path "$s" big.bin
  [ -n "$P" ] || { unmapped "$s" "$test" MiB/s; return; }
  piece=$((BIG / 16))
  t0=$(now_us)
  for i in $(seq 0 15); do
    out=$(curl -s -r "$((i * piece))-$(((i + 1) * piece - 1))" -o /dev/null \
          -w '%{http_code} %{size_download}' "http://127.0.0.1:${PORT[$s]}$P" || true)
    read -r code size <<< "$out"
    if [ "${code:-0}" = 206 ] && [ "${size:-0}" = "$piece" ]; then
      total=$((total + size))
    else
      failed=$((failed + 1))
    fi
  done
  t1=$(now_us)
  [ $failed = 0 ] || say "   $s: $failed of 16 ranged requests failed"
  bench_record "$test" "$s" "$(awk -v b=$total -v us=$((t1 - t0)) 'BEGIN {printf "%.1f", b / 1048576 / (us / 1e6)}')" MiB/s $failed
}

t_random() {
  local s=$1 test="$RANGES random 64 KiB ranges, one at a time" out
  path "$s" big.bin
  [ -n "$P" ] || { unmapped "$s" "$test" 1/s; return; }
  out=$($LOAD http-ranges --port "${PORT[$s]}" --path "$P" --size "$BIG" --count "$RANGES" \
        --range-size 65536 --file "$W/data/big.bin" --seed "$RANDOM")
  bench_record "$test" "$s" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

t_aria() {
  local s=$1 test="aria2c -x 8 -s 8, $BIG_MIB MiB" t0 t1 got
  path "$s" big.bin
  [ -n "$P" ] || { unmapped "$s" "$test" MiB/s; return; }
  rm -rf "$W/aria"; mkdir "$W/aria"
  t0=$(now_us)
  aria2c -q -x 8 -s 8 -d "$W/aria" -o out.bin --allow-overwrite=true --file-allocation=none \
    --max-tries=1 --connect-timeout=20 --timeout=60 "http://127.0.0.1:${PORT[$s]}$P" > /dev/null 2>&1 || true
  t1=$(now_us)
  got=$(stat -c %s "$W/aria/out.bin" 2>/dev/null || echo 0)
  if [ "$got" = "$BIG" ] && [ ! -e "$W/aria/out.bin.aria2" ]; then
    bench_record "$test" "$s" "$(awk -v b="$BIG" -v us=$((t1 - t0)) 'BEGIN {printf "%.1f", b / 1048576 / (us / 1e6)}')" MiB/s
  else
    say "   $s: aria2c did not complete ($got of $BIG bytes)"
    bench_record "$test" "$s" - MiB/s 1
  fi
  rm -rf "$W/aria"
}

t_loadclient() {
  local s=$1 test="GET $BIG_MIB MiB whole, load client (client check)" out
  path "$s" big.bin
  [ -n "$P" ] || { unmapped "$s" "$test" MiB/s; return; }
  out=$($LOAD http-whole --port "${PORT[$s]}" --path "$P" --size "$BIG")
  bench_record "$test" "$s" "$(json mib_s <<< "$out")" MiB/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

CLIENTS=
t_concurrent() {
  local s=$1 test="$CLIENTS clients x $MAP_MIB MiB in 1 MiB ranges" out
  path "$s" map16.bin
  [ -n "$P" ] || { unmapped "$s" "$test: aggregate" MiB/s; return; }
  out=$($LOAD http-load --port "${PORT[$s]}" --path "$P" --size "$MAPSZ" --clients "$CLIENTS" \
        --range-size 1048576 --ramp-ms 10 --seed "$RANDOM")
  bench_record "$test: aggregate" "$s" "$(json mib_s <<< "$out")" MiB/s "$(json failed <<< "$out")"
  bench_record "$test: wall time" "$s" "$(json wall_s <<< "$out")" s
  show_errors <<< "$out"
}

PAR=1
t_conns() {
  local s=$1 test="new connections/s, $PAR at a time ($SMALL_BYTES-byte file)" out
  path "$s" small.bin
  [ -n "$P" ] || { unmapped "$s" "$test" 1/s; return; }
  out=$($LOAD http-conn --port "${PORT[$s]}" --path "$P" --size "$SMALL_BYTES" --count "$CONNS" --parallel "$PAR")
  bench_record "$test" "$s" "$(json per_s <<< "$out")" 1/s "$(json failed <<< "$out")"
  show_errors <<< "$out"
}

run_rounds "whole file, curl" t_whole
run_rounds "whole file, curl HTTPS" t_whole_tls
run_rounds "16 consecutive ranges" t_ranges16
run_rounds "random 64 KiB ranges" t_random
run_rounds "aria2c" t_aria
run_rounds "whole file, load client" t_loadclient
for CLIENTS in $CONCURRENT; do
  run_rounds "$CLIENTS concurrent clients" t_concurrent
done
for PAR in 1 8; do
  run_rounds "connections, $PAR at a time" t_conns
done

if [ -z "$BENCH_ONLY" ]; then
# --- memory under load --------------------------------------------------------
# Each client fetches the map in 4 MiB ranges at 4 MiB/s, so that every
# download is running when the sample is taken.
say "== memory with $MEM_CLIENTS downloads running"
for s in $SERVERS; do
  path "$s" map16.bin
  [ -n "$P" ] || { unmapped "$s" "memory, $MEM_CLIENTS downloads: RSS" MiB; continue; }
  rm -f "$W/ready"
  $LOAD http-load --port "${PORT[$s]}" --path "$P" --size "$MAPSZ" --clients "$MEM_CLIENTS" \
    --range-size 4194304 --ramp-ms 10 --rate 4194304 --ready-file "$W/ready" > "$W/memload.json" &
  lp=$!; bench_track $lp
  bench_memory_under_load "$s" "${PID[$s]}" "$MEM_CLIENTS" "$lp" "$W/memload.json" requests
done

# --- physical reference -------------------------------------------------------
say "== physical reference"
for r in $(seq "$ROUNDS"); do
  bench_iperf "$IPERF_SECS"
  bench_record "raw TCP loopback stream (iperf3, 1 MiB writes)" reference "$BENCH_VALUE" MiB/s
done
fi

bench_note "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
bench_report "HTTP download links ($ROUNDS rounds; median (min-max))" $SERVERS reference
