#!/bin/bash
# Builds the Debian package of the plug-ins, pd-orvex_VERSION_ARCH.deb, for
# each architecture asked for, with Debian's tools (dpkg-buildpackage and the
# debian/ folder; the ARM ones cross-built with the project's toolchain
# files), and checks each with lintian, which must report no error:
#
#   tools/package-deb.sh [--arch amd64,armhf,arm64] [OUT_DIR]
#
# By default all three, into build/deb/. The architectures build side by
# side, each from its own copy of the checkout's files (those git tracks or
# would track), so the checkout itself is not touched. The Debian version is
# the project's: debian/changelog must name the version CMakeLists.txt does.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
arches=amd64,armhf,arm64
if [[ ${1:-} == --arch ]]; then
    arches=${2:?--arch needs a list such as amd64,armhf}
    shift 2
fi
out=$(realpath -m "${1:-$repo/build/deb}")

version=$(sed -n 's/^project(orvex VERSION \([^ )]*\).*/\1/p' "$repo/CMakeLists.txt")
changelog_version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
if [[ $version != "$changelog_version" ]]; then
    echo "debian/changelog is at $changelog_version, the project at $version: add a changelog entry" >&2
    exit 1
fi

work=$out/work
rm -rf "$work"
mkdir -p "$work" "$out"

# The plug-ins for the double-precision Pd are built against Debian 13's Pd
# header (0.55; Debian 12's predates them), from its sysroot, made once: the
# header only, the libraries stay Debian 12's.
"$repo/tools/arm/make-sysroot.sh" --release trixie --arch amd64 >"$work/debian13-sysroot.log" 2>&1 || {
    cat "$work/debian13-sysroot.log" >&2
    exit 1
}
pd64_header=$(sed -n 's/^.*sysroot ready: \([^ ]*\).*$/\1/p' "$work/debian13-sysroot.log")/usr/include/pd
export ORVEX_PD64_INCLUDE_DIR=$pd64_header

build_one() {
    local arch=$1 source=$work/$arch/pd-orvex-$version
    mkdir -p "$source"
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' copy) |
        tar -C "$repo" --null -T - -cf - | tar -C "$source" -xf -
    local options=(-b -us -uc) sysroot=""
    if [[ $arch != "$(dpkg --print-architecture)" ]]; then
        # The cross compilers are Debian's g++-TRIPLET packages, not the
        # multiarch build dependencies dpkg-checkbuilddeps looks for (-d);
        # the target's libraries come from its sysroot.
        options+=(-a "$arch" -d)
        sysroot=$repo/build-$arch/sysroot
        # The ARM tests' sysroot (tools/arm/test-armhf.sh), lilv and all.
        "$repo/tools/arm/make-sysroot.sh" --arch "$arch" --with-lv2 "$sysroot" >"$work/$arch-sysroot.log" 2>&1 || {
            cat "$work/$arch-sysroot.log" >&2
            return 1
        }
    fi
    (cd "$source" && ORVEX_SYSROOT=$sysroot DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage "${options[@]}") >"$work/$arch.log" 2>&1 || {
        tail -n 40 "$work/$arch.log" >&2
        echo "package: the $arch build failed; its log: $work/$arch.log" >&2
        return 1
    }
    mv "$work/$arch/pd-orvex_${version}_$arch.deb" "$out/"
}

declare -A pids
IFS=, read -r -a wanted <<<"$arches"
for arch in "${wanted[@]}"; do
    build_one "$arch" &
    pids[$arch]=$!
done
failed=0
for arch in "${wanted[@]}"; do
    wait "${pids[$arch]}" || failed=1
done
((failed == 0)) || exit 1

for arch in "${wanted[@]}"; do
    deb=$out/pd-orvex_${version}_$arch.deb
    echo "$deb ($(stat -c %s "$deb") bytes)"
    lintian --fail-on error --info "$deb" 2>&1 | { grep -v "running with root privileges" || true; } |
        sed 's/^/  lintian: /'
done
rm -rf "$work"
