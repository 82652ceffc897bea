#!/bin/bash
# Builds the plug-ins for 32-bit ARM hard-float (Debian armhf), or with
# --arm64 for 64-bit ARM (Debian arm64), and proves them there, under
# qemu-arm-static or qemu-aarch64-static:
#
#   tools/arm/test-armhf.sh [--skip-if-missing] [--neon | --arm64] [CMAKE_ARGS...]
#
# 1. makes the ARM Pd sysroot (make-sysroot.sh), with Debian's ARM lilv, once;
# 2. configures build-FLAVOUR exactly as a user types it (cmake -S . -B
#    build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake)
#    and builds it: the plug-ins land in build-FLAVOUR/pd, the LV2 bundle in
#    build-FLAVOUR/lv2-path/orvex.lv2, and ctest runs the unit tests and the
#    LV2 host tests (on the target's lilv) through the emulator;
# 3. builds the x86-64 plug-ins and the ARM integration tests in
#    build-arm-host and runs them: every ARM plug-in in the ARM Pd, compared
#    with the x86-64 plug-in in the native Pd, and the ARM package; the armhf
#    plug-ins once on an emulated core without NEON and once on one with
#    NEON (they carry both codes and pick one when they load).
#
# --neon does the same for a build that needs NEON throughout
# (cmake/toolchain-armhf-neon.cmake) in build-armhf-neon, on the default
# core; --arm64 for cmake/toolchain-arm64.cmake in build-arm64. CMAKE_ARGS go
# to both configurations (for example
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
        --arm64) flavour=arm64 ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
    shift
done

if [[ $flavour == arm64 ]]; then
    arch=arm64 compiler=aarch64-linux-gnu-g++ emulator=qemu-aarch64-static
    packages="g++-aarch64-linux-gnu qemu-user-static"
else
    arch=armhf compiler=arm-linux-gnueabihf-g++ emulator=qemu-arm-static
    packages="g++-arm-linux-gnueabihf qemu-user-static"
fi
for tool in "$compiler" "$emulator"; do
    if ! command -v "$tool" >/dev/null; then
        if ((skip_if_missing)); then
            echo "$flavour tests skipped: $tool is not installed"
            exit 0
        fi
        echo "$tool is missing: apt-get install $packages" >&2
        exit 1
    fi
done

cross=$repo/build-$flavour
native=${ORVEX_ARM_HOST_BUILD:-$repo/build-arm-host}
sysroot=$repo/build-$arch/sysroot
jobs=$(nproc)

"$repo/tools/arm/make-sysroot.sh" --arch "$arch" --with-lv2 "$sysroot"

# As typed: the cross configuration leaves out by itself what cannot be
# built for the target, and says so.
# The sysroot's lilv serves the LV2 test host (tests/lv2), which ctest runs
# under the emulator with the unit tests.
(cd "$repo" && cmake -S . -B "build-$flavour" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$flavour.cmake" \
    -DORVEX_ARM_SYSROOT="$sysroot" "$@") |
    { grep 'Cross build' || true; }
ninja -C "$cross"
ctest --test-dir "$cross" -j"$jobs" --output-on-failure

# Flavours may run side by side on one host build: one builds it at a time.
mkdir -p "$native"
(
    flock 9
    cmake -S "$repo" -B "$native" -G Ninja "$@" >/dev/null
    ninja -C "$native" arm_pd_tests help_pd_tests
) 9>"$native/.arm-host.lock"
# Runs the ARM Pd tests matching $1 on the emulated core $2, where every
# plug-in must report taking the code flavour $3 (none when empty); in the
# Pd $arm_pd (pd, or pd64 for the plug-ins of the double-precision Pd) of
# $pd_sysroot (Debian 12's by default).
arm_pd=pd
pd_sysroot=$sysroot
arm_pd_tests() {
    ORVEX_ARM_ARCH=$arch ORVEX_ARM_SYSROOT=$pd_sysroot ORVEX_ARM_PLUGIN_DIR=$cross/pd \
        ORVEX_ARM_CPU=$2 ORVEX_ARM_CODE=$3 ORVEX_ARM_PD=$arm_pd \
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
    # ctest ran the LV2 host tests on the emulator's default core (NEON).
    echo "armhf LV2 host tests on a core without NEON:"
    QEMU_CPU=cortex-a15,neon=off ctest --test-dir "$cross" -R '^lv2\.host\.' -j"$jobs" --output-on-failure
else
    arm_pd_tests '^pd\.(arm\.|help\.ArmPackage\.)' "" ""
fi

# The plug-ins for the double-precision Pd, in Debian 13's pd64 (its sysroot
# in the cache, tools/arm/make-sysroot.sh --release trixie), where they were built.
if compgen -G "$cross/pd/*-64.so" >/dev/null; then
    arm_pd=pd64
    pd_sysroot=$("$repo/tools/arm/make-sysroot.sh" --release trixie --arch "$arch" |
        sed -n 's/^.*sysroot ready: \([^ ]*\).*$/\1/p')
    if [[ $flavour == armhf ]]; then
        echo "armhf pd64 tests on a core without NEON:"
        arm_pd_tests '^pd\.arm\.' cortex-a15,neon=off VFPv3-D16
        echo "armhf pd64 tests on a core with NEON:"
        arm_pd_tests '^pd\.arm\.' cortex-a15 NEON
    else
        echo "$flavour pd64 tests:"
        arm_pd_tests '^pd\.arm\.' "" ""
    fi
fi

echo "$flavour plug-ins:"
ls -l "$cross"/pd/*.pd_linux "$cross"/pd/*-64.so
