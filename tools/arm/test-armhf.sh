#!/bin/bash
# Builds the plug-ins for 32-bit ARM hard-float (Debian armhf) and proves them
# there, under qemu-arm-static:
#
#   tools/arm/test-armhf.sh [--skip-if-missing] [--neon] [CMAKE_ARGS...]
#
# 1. makes the armhf Pd sysroot (make-sysroot.sh), once;
# 2. cross-builds into build-armhf: the plug-ins land in build-armhf/pd, and
#    ctest runs the unit tests through the emulator;
# 3. builds the x86-64 plug-ins and the ARM integration tests in
#    build-arm-host and runs them: every armhf plug-in in the armhf Pd,
#    compared with the x86-64 plug-in in the native Pd.
#
# --neon does the same for the NEON flavour (cmake/toolchain-armhf-neon.cmake)
# in build-armhf-neon. CMAKE_ARGS go to both configurations (for example
# -DORVEX_ENGINE_LIST=...). ORVEX_ARM_HOST_BUILD names another x86-64 build
# folder to use (for example the main build, to avoid compiling twice). With
# --skip-if-missing, a machine without the cross compiler or the emulator
# skips the ARM tests (exit 0) instead of failing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
skip_if_missing=0
flavour=armhf
while [[ ${1:-} == --* ]]; do
    case $1 in
        --skip-if-missing) skip_if_missing=1 ;;
        --neon) flavour=armhf-neon ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
    shift
done

for tool in arm-linux-gnueabihf-g++ qemu-arm-static; do
    if ! command -v "$tool" >/dev/null; then
        if ((skip_if_missing)); then
            echo "ARM tests skipped: $tool is not installed"
            exit 0
        fi
        echo "$tool is missing: apt-get install g++-arm-linux-gnueabihf qemu-user-static" >&2
        exit 1
    fi
done

cross=$repo/build-$flavour
native=${ORVEX_ARM_HOST_BUILD:-$repo/build-arm-host}
sysroot=$repo/build-armhf/sysroot
jobs=$(nproc)

"$repo/tools/arm/make-sysroot.sh" "$sysroot"

cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$flavour.cmake" \
    -DORVEX_BUILD_TESTS=ON -DORVEX_BUILD_BENCHMARKS=OFF "$@" >/dev/null
ninja -C "$cross"
ctest --test-dir "$cross" -j"$jobs" --output-on-failure

cmake -S "$repo" -B "$native" -G Ninja "$@" >/dev/null
ninja -C "$native" arm_pd_tests help_pd_tests
ORVEX_ARM_SYSROOT=$sysroot ORVEX_ARM_PLUGIN_DIR=$cross/pd \
    ctest --test-dir "$native" -R '^pd\.(arm\.|help\.ArmPackage\.)' -j"$jobs" --output-on-failure

echo "$flavour plug-ins:"
ls -l "$cross"/pd/*.pd_linux
