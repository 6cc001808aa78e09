#!/bin/bash
# Stress run of the real daemon: builds ZorvaSvr (Release) and runs
# bench/stress.py against a private instance on loopback.
#
#   bench/stress.sh [--build DIR] [stress.py options...]
#
#   --build DIR  build folder of the daemon (default build-bench, as the
#                other benchmark scripts); an existing folder is reused as
#                it is configured and only the ZorvaSvr target is built
#   everything else goes to stress.py: --list, --only NAME[,NAME],
#   --quick, --soak-minutes N (see python3 bench/stress.py --help)
#
# Needs root (the daemon's pid file in /var/run). Takes the host-wide daemon
# lock (/run/zorva-daemon.lock) before the daemon starts and hands it to
# stress.py on descriptor 9, so daemon tests of other checkouts wait for the
# run instead of failing on its markers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench-lib.sh
source "$here/bench-lib.sh"

BUILD=$BENCH_ROOT/build-bench
ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) ARGS+=("$1") ;;
  esac
  shift
done

if [ "${ARGS[*]:-}" = "--list" ]; then
  exec python3 "$here/stress.py" --list
fi
[ "$(id -u)" -eq 0 ] || die "run as root (the daemon writes /var/run/Zorvasvr.pid)"
say "building ZorvaSvr (Release) in $BUILD"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake --build "$BUILD" -j2 --target ZorvaSvr > /dev/null
else
  zorva_build "$BUILD"
fi
[ -x "$BUILD/ZorvaSvr" ] || die "no ZorvaSvr in $BUILD"
zorva_refuse_if_running
ZORVA_BIN="$BUILD/ZorvaSvr" exec python3 "$here/stress.py" "${ARGS[@]}"
