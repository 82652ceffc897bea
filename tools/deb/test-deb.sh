#!/bin/bash
# The test of the Debian package, as users install it:
#
#   tools/deb/test-deb.sh [--skip-if-missing] [BUILD_DIR]
#
# 1. builds pd-orvex_VERSION_ARCH.deb for amd64, and for armhf and arm64 when
#    their cross compilers are installed (tools/package-deb.sh, which also
#    runs lintian on each: no error allowed), into BUILD_DIR/deb;
# 2. makes the pristine Debian 12 and Debian 13 roots with Debian's Pd, once
#    (tools/deb/make-root.sh; cached in ORVEX_ROOT_CACHE, by default
#    /var/cache/orvex/roots), and Debian 13's ARM sysroots
#    (tools/arm/make-sysroot.sh --release trixie, cached as well);
# 3. runs BUILD_DIR's package tests (pd.help.*Deb*): each installs, plays and
#    removes the amd64 package in a fresh copy of each root (Debian 13's with
#    its 32-bit Pd and with puredata64), and plays the ARM packages in copies
#    of their Debian 12 and 13 sysroots under qemu, in each of their Pds.
#
# BUILD_DIR (default build) must be configured and built. Installing into a
# root needs chroot, hence root; with --skip-if-missing, a machine without
# the tools or as another user skips the test (exit 0) instead of failing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
skip_if_missing=0
if [[ ${1:-} == --skip-if-missing ]]; then
    skip_if_missing=1
    shift
fi
build=$(realpath -m "${1:-$repo/build}")
cache=${ORVEX_ROOT_CACHE:-/var/cache/orvex/roots}

missing=""
for tool in dpkg-buildpackage dh lintian mmdebstrap; do
    command -v "$tool" >/dev/null || missing+=" $tool"
done
[[ -f /usr/share/perl5/Debian/Debhelper/Sequence/pd_lib_builder.pm ]] || missing+=" dh-puredata"
if [[ -n $missing || $(id -u) -ne 0 ]]; then
    reason=${missing:+missing:$missing}
    reason=${reason:-chroot needs root}
    if ((skip_if_missing)); then
        echo "Debian package test skipped ($reason)"
        exit 0
    fi
    echo "Debian package test: $reason (tools/install-deps.sh installs the tools)" >&2
    exit 1
fi

arches=amd64
command -v arm-linux-gnueabihf-g++ >/dev/null && arches+=,armhf
command -v aarch64-linux-gnu-g++ >/dev/null && arches+=,arm64

started=$SECONDS
"$repo/tools/deb/make-root.sh" 12 "$cache/debian12-amd64" &
root12=$!
"$repo/tools/deb/make-root.sh" 13 "$cache/debian13-amd64" &
root13=$!
"$repo/tools/package-deb.sh" --arch "$arches" "$build/deb"
wait "$root12"
wait "$root13"
# Debian 13's ARM Pds (32-bit and pd64), in the sysroots the ARM tests use.
sysroots13=""
for arch in armhf arm64; do
    [[ $arches == *$arch* ]] || continue
    ready=$("$repo/tools/arm/make-sysroot.sh" --release trixie --arch "$arch" | sed -n 's/^.*sysroot ready: \([^ ]*\).*$/\1/p')
    sysroots13=$(dirname "$ready")
done
echo "packages and roots ready in $((SECONDS - started)) s"

ORVEX_DEB_DIR=$build/deb ORVEX_DEB_ROOTS=$cache ORVEX_DEB_DEBIAN13_SYSROOTS=$sysroots13 \
    ctest --test-dir "$build" -R '^pd\.help\..*Deb' -j"$(nproc)" --output-on-failure
