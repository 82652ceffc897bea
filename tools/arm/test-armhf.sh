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
#    compared with the x86-64 plug-in in the native Pd, once on an emulated
#    core without NEON and once on one with NEON (the plug-ins carry both
#    codes and pick one when they load).
#
# --neon does the same for a build that needs NEON throughout
# (cmake/toolchain-armhf-neon.cmake) in build-armhf-neon, on the default core. CMAKE_ARGS go to both configurations (for example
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
# Runs the ARM Pd tests matching $1 on the emulated core $2, where every
# plug-in must report taking the code flavour $3 (none when empty).
arm_pd_tests() {
    ORVEX_ARM_SYSROOT=$sysroot ORVEX_ARM_PLUGIN_DIR=$cross/pd ORVEX_ARM_CPU=$2 ORVEX_ARM_CODE=$3 \
        ctest --test-dir "$native" -R "$1" -j"$jobs" --output-on-failure
}
if [[ $flavour == armhf ]]; then
    # One package for every ARMv7-A board: the plug-ins take NEON where the
    # core has it and the VFPv3-D16 code where it has not (a NEON
    # instruction there stops with an illegal instruction).
    echo "armhf Pd tests on a core without NEON:"
    arm_pd_tests '^pd\.(arm\.|help\.ArmPackage\.)' cortex-a15,neon=off VFPv3-D16
    echo "armhf Pd tests on a core with NEON:"
    arm_pd_tests '^pd\.arm\.' cortex-a15 NEON
else
    arm_pd_tests '^pd\.(arm\.|help\.ArmPackage\.)' "" ""
fi

echo "$flavour plug-ins:"
ls -l "$cross"/pd/*.pd_linux
