#!/usr/bin/env bash
# Prepares a ready instance directory: the executables with config/ beside
# them, a set.ini and a TLS certificate with its encrypted key.
#   scripts/make-instance.sh INSTANCE_DIR BUILD_DIR
# An existing set.ini, certificate or key is kept, so an administrator's
# edits survive a rebuild; the executables are always replaced.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inst=${1:?instance directory}
build=${2:?build directory}

# The service's built-in pass phrase for the private key; it must match the
# one compiled into the service.
pass_phrase=$(sed -n 's/.*kBuiltinTlsPassPhrase\[\] = "\([^"]*\)".*/\1/p' \
  "$root/src/service/svr_config.h")
if [ -z "$pass_phrase" ]; then
  echo "make-instance: cannot find the built-in pass phrase" >&2
  exit 1
fi

mkdir -p "$inst/config"
for exe in ZorvaSvr ZorvaPass; do
  if [ -f "$build/$exe" ]; then
    install -m 0755 "$build/$exe" "$inst/$exe"
  fi
done

for f in "$root"/config/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  if [ ! -e "$inst/config/$name" ]; then
    install -m 0644 "$f" "$inst/config/$name"
  fi
done

if [ ! -f "$inst/config/sslkey.pem" ] || [ ! -f "$inst/config/sslcert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$inst/config/sslkey.pem" -out "$inst/config/sslcert.pem" \
    -passout "pass:$pass_phrase" >/dev/null 2>&1
  chmod 0600 "$inst/config/sslkey.pem"
fi
