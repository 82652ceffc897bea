#!/usr/bin/env bash
# The whole test suite: the release build (unit tests, tests inside the real
# Pd, a smoke run of every benchmark), the armhf build under emulation, the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# a short run of every fuzz target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure

# The side-by-side measurement in Pd, once briefly, so that it keeps working.
"$root/tools/bench-pd.sh" --smoke --callgrind --growth --worst "$root/build" >/dev/null

# The 32-bit ARM target: cross build, unit tests and Pd tests under qemu-arm-static.
ORVEX_ARM_HOST_BUILD="$root/build" "$root/tools/arm/test-armhf.sh" --skip-if-missing

# Instructions counted inside the ARM Pd, once briefly, with the check that
# the count is exact.
if command -v qemu-arm >/dev/null && [ -f "$root/build-armhf/pd/lentra~.pd_linux" ]; then
  "$root/tools/bench-pd.sh" --smoke --arm armhf --arm-exact >/dev/null
else
  echo "ARM instruction count skipped: no qemu-arm or no armhf build"
fi

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=ON \
  -DORVEX_BUILD_PLUGINS=OFF -DORVEX_BUILD_BENCHMARKS=OFF
ninja -C "$root/build-asan"
ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure

# Fuzz smoke runs: every fuzz target for 20 s from its seed corpus (clang, ASan+UBSan).
"$root/tools/fuzz.sh" 20
