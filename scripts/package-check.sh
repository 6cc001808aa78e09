#!/usr/bin/env bash
# Builds the Debian package, installs it, checks the installed layout, starts
# the installed service from its program directory on test ports, logs in
# over FTP and FTPS, fetches a mapped file over HTTPS, stops the service with
# its stop word, verifies the systemd unit, then purges the package and
# checks that nothing is left. Meant for a disposable machine; it leaves the
# machine as it found it. Exit status: 0 passed, 1 failed, 77 could not run
# here (the reason is printed).
#   scripts/package-check.sh [build-dir]
# A build folder that is configured already (scripts/test.sh's build/, say)
# is packaged as it is, after an incremental build; otherwise a Release tree
# without tests is made there (default build-pkg/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-pkg"}
dir=/opt/zorvasvr
unit=/lib/systemd/system/zorvasvr.service
pkg=zorvasvr

skip() { echo "package-check: could not run: $*"; exit 77; }
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i)"
for tool in dpkg dpkg-deb cpack systemd-analyze curl openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "installed"; then
  skip "the $pkg package is installed on this machine already"
fi
[ ! -e "$dir" ] || skip "$dir exists already"

# The markers are host-wide: take turns with daemon tests that run on the host.
exec 9>>/run/zorva-daemon.lock
flock -w 1800 9 || fail "the host-wide daemon lock stayed taken"
if [ -e /dev/shm/sem.Zorvasvr_mutex ] || [ -e /var/run/Zorvasvr.pid ]; then
  fail "another ZorvaSvr instance holds the markers"
fi

echo "package-check: building the package in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF >/dev/null
fi
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
  fail "$build is not a Release build"
if grep -q '^ZORVA_SANITIZE:BOOL=ON$\|^ZORVA_TSAN:BOOL=ON$' "$build/CMakeCache.txt"; then
  fail "$build is a sanitizer build"
fi
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/${pkg}_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/${pkg}_*.deb | head -n 1)
[ -f "$deb" ] || fail "no package was made"

work=$(mktemp -d /tmp/zorva-pkgcheck.XXXXXX)
started_pid=
cleanup() {
  if [ -n "$started_pid" ] && [ -d "/proc/$started_pid" ]; then
    "$dir/ZorvaSvr" -stop >/dev/null 2>&1 || kill "$started_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do [ -d "/proc/$started_pid" ] || break; sleep 0.1; done
  fi
  if dpkg-query -W "$pkg" >/dev/null 2>&1; then
    ZORVASVR_NO_AUTOSTART=1 dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "package-check: installing $(basename "$deb")"
ZORVASVR_NO_AUTOSTART=1 dpkg -i "$deb" | tee "$work/install.log"
grep -q "admin-password.txt" "$work/install.log" || fail "the install did not say where the admin password is"

# Layout and modes.
for f in ZorvaSvr ZorvaPass zorvasvr-setup zorvasvr-clear-markers zorvasvr-wait-start; do
  [ -x "$dir/$f" ] || fail "$dir/$f is missing or not executable"
done
for f in examples/set.ini examples/myaccount.ini examples/myshare.txt README.md; do
  [ -f "$dir/$f" ] || fail "$dir/$f is missing"
done
[ -f "$unit" ] || fail "$unit is missing"
for f in set.ini myaccount.ini myshare.txt sslkey.pem sslcert.pem admin-password.txt; do
  [ -f "$dir/config/$f" ] || fail "config/$f was not made"
  [ "$(stat -c '%a %U' "$dir/config/$f")" = "600 root" ] || fail "config/$f is not root-only"
done
[ "$(stat -c '%a' "$dir/config")" = 700 ] || fail "config/ is not root-only"
if dpkg -L "$pkg" | grep -q "^$dir/config"; then
  fail "config/ files belong to the package"
fi
if dpkg-deb -c "$deb" | grep -qi "key.pem\|BEGIN .*PRIVATE"; then
  fail "the package carries a private key"
fi
grep -q "ENCRYPTED PRIVATE KEY" "$dir/config/sslkey.pem" || fail "the generated key is not encrypted"
# The key's pass phrase is this installation's own, in set.ini; all else is
# the example.
phrase=$(sed -n 's/^Tls_privatekeypass=//p' "$dir/config/set.ini")
printf '%s' "$phrase" | grep -Eq '^[0-9a-f]{48}$' || fail "set.ini has no generated key pass phrase"
openssl pkey -in "$dir/config/sslkey.pem" -passin "pass:$phrase" -noout 2>/dev/null ||
  fail "the generated key does not open with the phrase in set.ini"
builtin=$(sed -n 's/.*kBuiltinTlsPassPhrase\[\] = "\([^"]*\)".*/\1/p' "$root/src/service/service_settings.h")
if [ -n "$builtin" ] && openssl pkey -in "$dir/config/sslkey.pem" -passin "pass:$builtin" -noout 2>/dev/null; then
  fail "the generated key opens with the built-in pass phrase"
fi
grep -v '^Tls_privatekeypass=' "$dir/config/set.ini" > "$work/set.ini.rest"
grep -v '^Tls_privatekeypass=' "$dir/examples/set.ini" > "$work/set.ini.example"
cmp -s "$work/set.ini.example" "$work/set.ini.rest" || fail "config/set.ini differs from the example"

# A reinstall (as an upgrade does) keeps the administrator's files.
echo "# kept" >> "$dir/config/set.ini"
cp "$dir/config/myaccount.ini" "$work/accounts.before"
cp "$dir/config/sslkey.pem" "$work/key.before"
ZORVASVR_NO_AUTOSTART=1 dpkg -i "$deb" >/dev/null
tail -n 1 "$dir/config/set.ini" | grep -q "^# kept" || fail "an upgrade replaced config/set.ini"
cmp -s "$dir/config/myaccount.ini" "$work/accounts.before" || fail "an upgrade changed myaccount.ini"
cmp -s "$dir/config/sslkey.pem" "$work/key.before" || fail "an upgrade changed the key"

# Test ports, a share with a file, HTTPS on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ftp_port=$(free_port); http_port=$(free_port); https_port=$(free_port); econ_port=$(free_port)
set_key() {  # section key value
  awk -v sec="[$1]" -v key="$2" -v val="$3" '
    /^\[/ { in_sec = ($0 == sec) }
    in_sec && index($0, key "=") == 1 { print key "=" val; next }
    { print }' "$dir/config/set.ini" > "$work/set.ini" && cat "$work/set.ini" > "$dir/config/set.ini"
}
set_key Zorva_ftp Service_portv4 "$ftp_port"
set_key Zorva_ftp Service_portv6 "$ftp_port"
set_key Zorva_extend Econ_portv4 "$econ_port"
set_key Zorva_extend Econ_portv6 "$econ_port"
set_key Zorva_http Service_portv4 "$http_port"
set_key Zorva_http Service_portv6 "$http_port"
set_key Zorva_http Service_sslv4port "$https_port"
set_key Zorva_http Service_sslv6port "$https_port"
set_key Zorva_http Enable_httpsv4 1
mkdir -p "$work/share"
head -c 100000 /dev/urandom > "$work/share/sample.bin"
echo "0*check*$work/share" >> "$dir/config/myshare.txt"

echo "package-check: starting $dir/ZorvaSvr on FTP port $ftp_port"
"$dir/ZorvaSvr" || fail "ZorvaSvr returned $?"
for _ in $(seq 1 100); do [ -s /var/run/Zorvasvr.pid ] && break; sleep 0.1; done
started_pid=$(cat /var/run/Zorvasvr.pid 2>/dev/null || true)
[ -n "$started_pid" ] && [ "$(readlink "/proc/$started_pid/exe")" = "$dir/ZorvaSvr" ] ||
  fail "the installed service did not start (journalctl -t ZorvaSvr -t Zorvasvr)"

password=$(awk '$1 == "admin" { print $2 }' "$dir/config/admin-password.txt")
for _ in $(seq 1 50); do
  curl -s -m 5 -u "admin:$password" "ftp://127.0.0.1:$ftp_port/" >/dev/null && break
  sleep 0.2
done
curl -sS -m 10 -u "admin:$password" "ftp://127.0.0.1:$ftp_port/check/" | grep -q sample.bin ||
  fail "plain FTP login and listing failed"
curl -sS -m 10 --ssl-reqd -k -u "admin:$password" "ftp://127.0.0.1:$ftp_port/check/" | grep -q sample.bin ||
  fail "FTPS login and listing failed"
if curl -s -m 10 -u "admin:wrong$password" "ftp://127.0.0.1:$ftp_port/" >/dev/null; then
  fail "a wrong password logged in"
fi
link=$(curl -sv -m 10 --ssl-reqd -k -u "admin:$password" -Q "MAPF /check/sample.bin" \
         "ftp://127.0.0.1:$ftp_port/" -o /dev/null 2>&1 |
       sed -n 's/^< 200 \([0-9a-f]*\/fx_[0-9a-f_]*\.[A-Za-z0-9]*\).*/\1/p' | head -n 1)
[ -n "$link" ] || fail "MAPF gave no link"
curl -sS -k -m 20 -o "$work/fetched.bin" "https://127.0.0.1:$https_port/$link" ||
  fail "the HTTPS download of $link failed"
cmp -s "$work/share/sample.bin" "$work/fetched.bin" || fail "the HTTPS download differs"

"$dir/ZorvaSvr" -stop || fail "-stop found no instance"
for _ in $(seq 1 200); do [ -d "/proc/$started_pid" ] || break; sleep 0.1; done
[ ! -d "/proc/$started_pid" ] || fail "the service did not stop"
[ ! -e /var/run/Zorvasvr.pid ] && [ ! -e /dev/shm/sem.Zorvasvr_mutex ] ||
  fail "the stopped service left markers"
started_pid=
ls "$dir/config/zlog.txt" >/dev/null || fail "the service wrote no log into config/"

echo "package-check: systemd-analyze verify $unit"
systemd-analyze verify "$unit"

echo "package-check: purging"
ZORVASVR_NO_AUTOSTART=1 dpkg --purge "$pkg" >/dev/null
[ ! -e "$dir" ] || fail "$dir is left after the purge: $(find "$dir" | head)"
[ ! -e "$unit" ] || fail "$unit is left after the purge"
if find /etc/systemd/system -name 'zorvasvr*' 2>/dev/null | grep -q .; then
  fail "unit links are left after the purge"
fi
if dpkg-query -W "$pkg" >/dev/null 2>&1; then
  fail "dpkg still knows the package"
fi
echo "package-check: passed"
