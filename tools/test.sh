#!/usr/bin/env bash
# The whole test suite: the release build (unit tests, tests inside the real
# Pd, a smoke run of every benchmark), then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=ON \
  -DORVEX_BUILD_PLUGINS=OFF -DORVEX_BUILD_BENCHMARKS=OFF
ninja -C "$root/build-asan"
ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure
