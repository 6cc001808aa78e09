#!/usr/bin/env bash
# Checks the Debian package under a real systemd: boots a minimal Debian 12
# in a container (systemd-nspawn, private network), installs the package
# there and checks what an administrator relies on: the unit is enabled and
# started by the install, FTPS logins, a mapped file fetched over HTTPS,
# restart after a crash (kill -9) with the killed instance's markers cleared,
# a stop by hand that stays stopped, the service back after a reboot, a
# start failure ending in the start limit, and a purge that leaves nothing.
# The machine itself is not touched: everything happens inside the container.
#   scripts/systemd-check.sh [package.deb]
# Without a package it builds one (build-pkg/). The container's root file
# system is made once with debootstrap and kept in $ZORVA_NSPAWN_BASE
# (default /var/cache/zorvasvr-systemd-check/base); each run boots a copy.
# Exit status: 0 passed, 1 failed, 77 could not run here (containers cannot
# boot, the tools cannot be installed; the reason is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${ZORVA_NSPAWN_BASE:-/var/cache/zorvasvr-systemd-check/base}
dir=/opt/zorvasvr

skip() { echo "systemd-check: could not run: $*"; exit 77; }
fail() { echo "systemd-check: FAILED: $*" >&2; exit 1; }
say() { echo "systemd-check: $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root"
if ! command -v systemd-nspawn >/dev/null || ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q systemd-container debootstrap >/dev/null 2>&1 ||
    skip "systemd-container and debootstrap could not be installed"
fi
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (apt-get install systemd-container debootstrap)"
done

deb=${1:-}
if [ -z "$deb" ]; then
  build="$root/build-pkg"
  say "building the package in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls -t "$build"/zorvasvr_*.deb | head -n 1)
fi
[ -f "$deb" ] || fail "no package at $deb"

if [ ! -x "$base/lib/systemd/systemd" ]; then
  say "making the container's root file system in $base (once)"
  rm -rf "$base.part"
  mkdir -p "$(dirname "$base")"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,openssl,python3,curl,procps,iproute2 \
    bookworm "$base.part" http://deb.debian.org/debian >"$(dirname "$base")/debootstrap.log" 2>&1 ||
    skip "debootstrap failed (no Debian mirror?), see $(dirname "$base")/debootstrap.log"
  echo zorvacheck > "$base.part/etc/hostname"
  mv "$base.part" "$base"
fi

work=$(mktemp -d /tmp/zorva-systemd-check.XXXXXX)
machine="$work/root"
nspawn_pid=
cleanup() {
  stop_container
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$base" "$machine"
cp "$deb" "$machine/root/zorvasvr.deb"

leader=
boot() {
  systemd-nspawn -q -b --register=no --keep-unit --private-network \
    -D "$machine" >"$work/console.log" 2>&1 </dev/null &
  nspawn_pid=$!
  leader=
  for _ in $(seq 1 300); do
    leader=$(pgrep -P "$nspawn_pid" 2>/dev/null | head -n 1 || true)
    if [ -n "$leader" ] && in_ct systemctl is-system-running --wait >/dev/null 2>&1; then
      return 0
    fi
    if [ -n "$leader" ] && in_ct systemctl is-system-running 2>/dev/null | grep -q degraded; then
      return 0
    fi
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$leader" ] || skip "the container did not boot here (see $work/console.log)"
  in_ct systemctl is-system-running >/dev/null 2>&1 ||
    in_ct systemctl is-system-running | grep -q degraded ||
    skip "the container's systemd did not finish booting here (see $work/console.log)"
}
in_ct() { nsenter -t "$leader" -m -u -i -n -p -- "$@"; }
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "$leader" ] && in_ct systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  nspawn_pid=
}
active_pid() { in_ct systemctl show -p MainPID --value zorvasvr; }
wait_state() {  # state seconds
  for _ in $(seq 1 $(($2 * 5))); do
    [ "$(in_ct systemctl is-active zorvasvr 2>/dev/null || true)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}

say "booting a Debian 12 container under systemd"
boot

say "installing $(basename "$deb")"
in_ct dpkg -i /root/zorvasvr.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
in_ct systemctl is-enabled --quiet zorvasvr || fail "the install did not enable the unit"
wait_state active 20 || fail "the install did not start the service: $(in_ct systemctl status zorvasvr --no-pager || true)"
grep -q "admin-password.txt" "$work/install.log" || fail "the install did not say where the admin password is"
in_ct systemd-analyze verify /lib/systemd/system/zorvasvr.service || fail "systemd-analyze verify"

# The first session of the README: a share, HTTPS on, restart, FTPS login,
# a map and its download over HTTPS.
in_ct sh -c "mkdir -p /srv/files && head -c 300000 /dev/urandom > /srv/files/hello.bin &&
  echo '0*files*/srv/files' >> $dir/config/myshare.txt &&
  sed -i 's/^Enable_httpsv4=0/Enable_httpsv4=1/' $dir/config/set.ini"
in_ct systemctl restart zorvasvr
wait_state active 20 || fail "restart"
cat > "$machine/root/session.py" <<'EOF'
import ftplib, ssl, subprocess, sys, time
pw = [l.split()[1] for l in open("/opt/zorvasvr/config/admin-password.txt")
      if l.split() and l.split()[0] == "admin"][0]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for _ in range(50):
    try:
        f = ftplib.FTP_TLS(context=ctx, timeout=20)
        f.connect("127.0.0.1", 21)
        break
    except OSError:
        time.sleep(0.2)
f.login("admin", pw)
f.prot_p()
assert "hello.bin" in f.nlst("/files"), f.nlst("/files")
reply = f.sendcmd("MAPF /files/hello.bin")
link = reply.split()[1]
out = subprocess.run(["curl", "-sk", "--fail", "https://127.0.0.1:8081/" + link],
                     capture_output=True, check=True).stdout
assert out == open("/srv/files/hello.bin", "rb").read(), "HTTPS download differs"
f.quit()
print("ftps login, map and https download ok:", link)
EOF
in_ct python3 /root/session.py || fail "FTPS session, map or HTTPS download"

# A crash: systemd restarts the service; the killed instance's markers do
# not stop the new one.
old=$(active_pid)
[ "$old" -gt 0 ] || fail "no main pid"
in_ct test -e /dev/shm/sem.Zorvasvr_mutex || fail "no semaphore while running"
say "kill -9 $old"
in_ct kill -9 "$old"
for _ in $(seq 1 100); do
  new=$(active_pid)
  [ "$new" -gt 0 ] && [ "$new" != "$old" ] && break
  sleep 0.2
done
[ "$new" -gt 0 ] && [ "$new" != "$old" ] || fail "the service did not come back after kill -9"
wait_state active 20 || fail "not active after the crash"
say "restarted after the crash as $new"
in_ct python3 /root/session.py >/dev/null || fail "no service after the crash restart"

# The stop word by hand: a clean exit stays stopped, markers gone.
in_ct $dir/ZorvaSvr -stop || fail "ZorvaSvr -stop returned $?"
wait_state inactive 20 || fail "the unit is $(in_ct systemctl is-active zorvasvr) after -stop"
sleep 6
[ "$(in_ct systemctl is-active zorvasvr || true)" = inactive ] || fail "systemd restarted a clean stop"
in_ct test ! -e /dev/shm/sem.Zorvasvr_mutex || fail "semaphore left after -stop"
in_ct test ! -e /run/Zorvasvr.pid || fail "pid file left after -stop"
in_ct systemctl start zorvasvr
wait_state active 20 || fail "start after -stop"

# A reboot brings it back.
say "rebooting the container"
stop_container
boot
wait_state active 30 || fail "the service did not come back after a reboot"
in_ct python3 /root/session.py >/dev/null || fail "no service after the reboot"

# A start failure (a key that does not load) ends in the start limit.
in_ct sh -c "cp $dir/config/sslkey.pem /root/key.good && echo broken > $dir/config/sslkey.pem"
in_ct systemctl restart zorvasvr 2>/dev/null && fail "systemctl restart reported success with a broken key"
limit_hit() {
  [ "$(in_ct systemctl is-active zorvasvr || true)" = failed ] &&
    in_ct journalctl -u zorvasvr --no-pager | grep -q "Start request repeated too quickly"
}
for _ in $(seq 1 300); do limit_hit && break; sleep 0.2; done
limit_hit || fail "a failing start did not end in the start limit: $(in_ct systemctl status zorvasvr --no-pager || true)"
in_ct journalctl -t ZorvaSvr -t Zorvasvr --no-pager | grep -q "failed to load ssl file" ||
  fail "the system log does not say why the start failed"
say "a broken key ends in the start limit with 'failed to load ssl file' in the journal"
in_ct sh -c "cp /root/key.good $dir/config/sslkey.pem"
in_ct systemctl reset-failed zorvasvr
in_ct systemctl start zorvasvr
wait_state active 20 || fail "start after mending the key"

# Purge: the service stops and nothing is left.
in_ct dpkg --purge zorvasvr >/dev/null || fail "dpkg --purge"
in_ct test ! -e $dir || fail "$dir left after purge"
in_ct test ! -e /lib/systemd/system/zorvasvr.service || fail "unit left after purge"
in_ct test ! -e /dev/shm/sem.Zorvasvr_mutex || fail "semaphore left after purge"
in_ct pgrep -x ZorvaSvr >/dev/null && fail "ZorvaSvr still runs after purge"
say "passed"
