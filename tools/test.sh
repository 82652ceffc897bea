#!/usr/bin/env bash
# The whole test suite: the release build (unit tests, tests inside the real
# Pds: Debian 12's, Debian 13's and its double-precision pd64; a smoke run of
# every benchmark), the armhf and arm64 builds under emulation (with a smoke
# run of the ARM instruction count), the LV2 bundle (in the unit and host
# tests of each build, with a smoke run of its cost under the lilv host), the
# Debian packages installed into Debian 12 and 13 roots, the deken package for
# every board loaded in the nine Pds of three releases and boards, the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# a short run of every fuzz target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# Debian 13's Pds (32- and 64-bit) for every board and the header of the
# 64-bit one, fetched once into the cache outside the checkout
# (tools/arm/make-sysroot.sh).
# A failed fetch stops the run: without the sysroots the Pd 0.55 and pd64
# tests would not be built.
declare -A sysroot_pid
for arch in amd64 armhf arm64; do
  "$root/tools/arm/make-sysroot.sh" --release trixie --arch "$arch" >/dev/null &
  sysroot_pid[$arch]=$!
done
for arch in amd64 armhf arm64; do
  wait "${sysroot_pid[$arch]}" || { echo "Debian 13 sysroot for $arch could not be made" >&2; exit 1; }
done
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure

# The side-by-side measurement in Pd, once briefly, so that it keeps working.
"$root/tools/bench-pd.sh" --smoke --callgrind --growth --worst "$root/build" >/dev/null

# The Debian packages, beside the ARM tests: built, linted, installed into
# Debian 12 and 13 roots and played there (tools/deb/test-deb.sh).
"$root/tools/deb/test-deb.sh" --skip-if-missing "$root/build" >"$root/build/test-deb.log" 2>&1 &
deb_pid=$!

# The ARM targets, 32-bit (armhf) and 64-bit (arm64) side by side: cross
# builds, unit tests and Pd tests under qemu-user-static.
declare -A arm_pid
for flavour in armhf arm64; do
  option=()
  [ "$flavour" = arm64 ] && option=(--arm64)
  ORVEX_ARM_HOST_BUILD="$root/build" "$root/tools/arm/test-armhf.sh" --skip-if-missing "${option[@]}" \
    >"$root/build/test-$flavour.log" 2>&1 &
  arm_pid[$flavour]=$!
done
arm_failed=0
for flavour in armhf arm64; do
  wait "${arm_pid[$flavour]}" || arm_failed=1
  cat "$root/build/test-$flavour.log"
done
[ "$arm_failed" = 0 ] || { echo "ARM tests failed" >&2; exit 1; }
deb_failed=0
wait "$deb_pid" || deb_failed=1
cat "$root/build/test-deb.log"
[ "$deb_failed" = 0 ] || { echo "Debian package tests failed" >&2; exit 1; }

# The one package for every board and both float sizes, loaded in Debian 12's
# Pd, Debian 13's Pd and its pd64 on x86-64, armhf and arm64.
if [ -f "$root/build-armhf/pd/lentra~.pd_linux" ] && [ -f "$root/build-arm64/pd/lentra~.pd_linux" ]; then
  "$root/tools/package-deken.sh" --every-board "$root/build/deken-every" >/dev/null
  every_board=("$root"/build/deken-every/*.dek)
  ORVEX_EVERY_BOARD_DEK="${every_board[0]}" ctest --test-dir "$root/build" -R '^pd\.help\.Hosts/EveryBoard\.' \
    -j"$jobs" --output-on-failure
else
  echo "Package for every board skipped: no armhf or arm64 build"
fi

# Instructions counted inside the ARM Pd, once briefly, with the check that
# the count is exact.
counted=()
command -v qemu-arm >/dev/null && [ -f "$root/build-armhf/pd/lentra~.pd_linux" ] && counted+=(armhf)
command -v qemu-aarch64 >/dev/null && [ -f "$root/build-arm64/pd/lentra~.pd_linux" ] && counted+=(arm64)
if [ ${#counted[@]} -gt 0 ]; then
  "$root/tools/bench-pd.sh" --smoke --arm "$(IFS=,; echo "${counted[*]}")" --arm-exact >/dev/null
else
  echo "ARM instruction count skipped: no qemu-arm/qemu-aarch64 or no ARM build"
fi

# The LV2 plug-ins' cost per frame under the project's lilv host, once
# briefly, on x86-64 and on the ARM builds that have the host.
lv2_counted=()
for flavour in armhf arm64; do
  [ -x "$root/build-$flavour/tests/lv2/orvex_lv2_run" ] && lv2_counted+=("$flavour")
done
"$root/tools/bench-lv2.sh" --smoke --worst "$root/build" "$(IFS=,; echo "${lv2_counted[*]}")" >/dev/null

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=ON \
  -DORVEX_BUILD_PLUGINS=OFF -DORVEX_BUILD_BENCHMARKS=OFF
ninja -C "$root/build-asan"
ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure

# Fuzz smoke runs: every fuzz target for 20 s from its seed corpus (clang, ASan+UBSan).
"$root/tools/fuzz.sh" 20
