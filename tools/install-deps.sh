#!/usr/bin/env bash
# Installs from Debian 12 what building, testing and the demo need.
set -euo pipefail
packages=(
  cmake ninja-build g++ binutils pkg-config
  libgtest-dev googletest libbenchmark-dev
  puredata-core puredata-dev
  sox valgrind pd-freeverb puredata-extra
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user-static qemu-user
  dpkg-dev debhelper dh-puredata lintian mmdebstrap
  lv2-dev liblilv-dev lilv-utils sordi jalv jackd2
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
