#!/usr/bin/env bash
# Installs what is missing, builds, prepares the ready instance in
# ./instance and starts the daemon from it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inst="$root/instance"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build-run" -DZORVA_TESTS=OFF

if [ -e /dev/shm/sem.Zorvasvr_mutex ]; then
  echo "A ZorvaSvr instance is running; stopping it first."
  "$root/build-run/ZorvaSvr" -stop || true
  for _ in $(seq 1 100); do
    [ -e /var/run/Zorvasvr.pid ] || break
    sleep 0.1
  done
fi

bash "$root/scripts/make-instance.sh" "$inst" "$root/build-run"
"$inst/ZorvaSvr"

for _ in $(seq 1 50); do
  [ -s /var/run/Zorvasvr.pid ] && break
  sleep 0.1
done
if [ ! -s /var/run/Zorvasvr.pid ] || ! kill -0 "$(cat /var/run/Zorvasvr.pid)" 2>/dev/null; then
  echo "ZorvaSvr did not start; see the system log (journalctl -t Zorvasvr -t ZorvaSvr)." >&2
  exit 1
fi

admin_pw=$(awk '$1=="admin"{print $2}' "$inst/credentials.txt" 2>/dev/null || true)
demo_pw=$(awk '$1=="demo"{print $2}' "$inst/credentials.txt" 2>/dev/null || true)
keeper_pw=$(awk '$1=="keeper"{print $2}' "$inst/credentials.txt" 2>/dev/null || true)
cat <<MSG
ZorvaSvr is running (pid $(cat /var/run/Zorvasvr.pid)) from $inst.
  Connect:   FTP on port 21 of 127.0.0.1 or ::1, plain or with AUTH TLS
  Accounts:  demo / $demo_pw (reads the share /demo = $inst/share)
             keeper / $keeper_pw (log in as keeper.BACK for the backup area $inst/backup)
             admin / ${admin_pw:-"(none yet: add a [User_admin] account to config/myaccount.ini)"} (administrator: INFO, DUMP, BKUP, ...)
  Try:       python3 -c "import ftplib; f=ftplib.FTP('127.0.0.1'); print(f.login('demo','$demo_pw'))"
  Settings:  $inst/config/set.ini
  Logs:      $inst/config/zlog.txt (service), zfail.txt (logins), wlog.txt (web)
  Stop:      $inst/ZorvaSvr -stop
MSG
