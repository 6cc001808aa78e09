#!/usr/bin/env bash
# Prepares a ready instance directory: the executables with config/ beside
# them, a set.ini and a TLS certificate with its key, encrypted with a pass
# phrase of this instance's own.
#   scripts/make-instance.sh INSTANCE_DIR BUILD_DIR
# An existing set.ini, certificate or key is kept, so an administrator's
# edits survive a rebuild; the executables are always replaced. config/ and
# its files are for root alone, as the package makes them: set.ini may hold
# the mail password and the key's pass phrase, the logs hold download links.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inst=${1:?instance directory}
build=${2:?build directory}

mkdir -p "$inst/config"
chmod 0700 "$inst/config"
for exe in ZorvaSvr ZorvaPass; do
  if [ -f "$build/$exe" ]; then
    install -m 0755 "$build/$exe" "$inst/$exe"
  fi
done

for f in "$root"/config/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  if [ ! -e "$inst/config/$name" ]; then
    install -m 0600 "$f" "$inst/config/$name"
  fi
done

# ini_value FILE SECTION KEY: the key's value in the section (empty when
# absent).
ini_value() {
  awk -v sec="[$2]" -v key="$3" '
    { sub(/\r$/, "") }
    /^\[/ { in_sec = ($0 == sec) }
    in_sec && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }' "$1"
}
# set_ini_value FILE SECTION KEY VALUE: sets the key, adding it (and the
# section) when missing; every other line stays as it was.
set_ini_value() {
  awk -v sec="[$2]" -v key="$3" -v val="$4" '
    { line = $0; sub(/\r$/, "", line) }
    /^\[/ {
      if (in_sec && !done) { print key "=" val; done = 1 }
      in_sec = (line == sec)
      print
      next
    }
    in_sec && !done && index(line, key "=") == 1 { print key "=" val; done = 1; next }
    { print }
    END {
      if (in_sec && !done) { print key "=" val; done = 1 }
      if (!done) { print ""; print sec; print key "=" val }
    }' "$1" > "$1.new"
  chmod 0600 "$1.new"
  mv "$1.new" "$1"
}

# Demo share, backup area and accounts, made once. The passwords are random,
# stored enciphered in myaccount.ini and in clear only in credentials.txt
# (readable by root alone), from which the start command prints them.
if [ ! -f "$inst/config/myaccount.ini" ] && [ -x "$inst/ZorvaPass" ]; then
  mkdir -p "$inst/share" "$inst/backup"
  if [ ! -f "$inst/share/welcome.txt" ]; then
    printf 'Welcome to ZorvaSvr. This folder is shared as /demo.\n' > "$inst/share/welcome.txt"
  fi
  admin_pw=$(openssl rand -hex 8)
  demo_pw=$(openssl rand -hex 6)
  keeper_pw=$(openssl rand -hex 6)
  admin_sealed=$(printf '%s\n' "$admin_pw" | "$inst/ZorvaPass")
  demo_sealed=$(printf '%s\n' "$demo_pw" | "$inst/ZorvaPass")
  keeper_sealed=$(printf '%s\n' "$keeper_pw" | "$inst/ZorvaPass")
  cat > "$inst/config/myaccount.ini" <<INI
# Accounts: one section per user class. SPass_Word holds a password made
# with ZorvaPass; Pass_Word would hold one in plain text. [User_admin] is
# the administrator (INFO, DUMP, BKUP, ...).
[User_admin]
Active_Mode=1
User_Name=admin
SPass_Word=$admin_sealed
Access_Level=9
Backup_dir=$inst/backup

[User_guest]
Active_Mode=1
User_Name=demo
SPass_Word=$demo_sealed
Access_Level=1

[User_friend]
Active_Mode=1
User_Name=keeper
SPass_Word=$keeper_sealed
Access_Level=1
Backup_dir=$inst/backup
INI
  chmod 0600 "$inst/config/myaccount.ini"
  printf 'admin %s\ndemo %s\nkeeper %s\n' "$admin_pw" "$demo_pw" "$keeper_pw" \
    > "$inst/credentials.txt"
  chmod 0600 "$inst/credentials.txt"
fi
if [ ! -f "$inst/config/myshare.txt" ]; then
  mkdir -p "$inst/share"
  cat > "$inst/config/myshare.txt" <<SHARES
# Shared folders, one a line: level*name*absolute path. A share is visible to
# accounts whose Access_Level is at least its level.
0*demo*$inst/share
SHARES
fi

if [ ! -f "$inst/config/sslkey.pem" ] || [ ! -f "$inst/config/sslcert.pem" ]; then
  # A pass phrase of this instance's own, kept in set.ini (root's alone): a
  # copied key file alone is then of no use. A phrase already set there is
  # kept.
  touch "$inst/config/set.ini"
  pass_phrase=$(ini_value "$inst/config/set.ini" Tls_config Tls_privatekeypass)
  if [ -z "$pass_phrase" ]; then
    pass_phrase=$(openssl rand -hex 24)
    set_ini_value "$inst/config/set.ini" Tls_config Tls_privatekeypass "$pass_phrase"
  fi
  openssl req -x509 -newkey rsa:2048 -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$inst/config/sslkey.pem" -out "$inst/config/sslcert.pem" \
    -passout "pass:$pass_phrase" >/dev/null 2>&1
  chmod 0600 "$inst/config/sslkey.pem" "$inst/config/sslcert.pem"
fi

# Every file of config/ for root alone: those made above, and those an
# instance of an older version left readable by everyone.
find "$inst/config" -maxdepth 1 -type f -perm /077 -exec chmod go-rwx {} +
