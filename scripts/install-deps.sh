#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the service.
# Only missing packages are installed; apt's lists are refreshed once, and
# only when something is missing.
set -euo pipefail

# Besides the build: every client the daemon tests drive (curl, wget, aria2c,
# lftp), the tools of the test runner (unshare and mount from util-linux,
# ip from iproute2, prlimit), ccache for rebuilds, and what the check of the
# package under systemd needs (systemd-nspawn, debootstrap).
packages=(g++ make cmake pkg-config libssl-dev openssl googletest libgtest-dev
          libgmock-dev python3 curl wget aria2 lftp procps iproute2 util-linux
          mount ccache systemd-container debootstrap)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
