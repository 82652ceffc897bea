#!/bin/bash
# Builds a sysroot holding Debian's Pd (puredata-core), the vanilla peers
# the benchmarks compare with (pd-freeverb, puredata-extra) and their whole
# library closure, for running Pd under qemu (or, for amd64, through the
# sysroot's own loader):
#
#   tools/arm/make-sysroot.sh [--release bookworm|trixie] [--arch amd64|armhf|arm64] [--with-lv2] [SYSROOT]
#
# The release defaults to bookworm (Debian 12, Pd 0.53), the architecture to
# armhf. Debian 13 (trixie) adds Pd 0.55's double-precision Pd
# (puredata64-core) and its header (puredata-dev, for building the
# double-precision plug-ins). The sysroot defaults to build-ARCH/sysroot for
# Debian 12 and to CACHE/debian13-ARCH for Debian 13, CACHE being
# $ORVEX_CACHE or /var/cache/orvex (~/.cache/orvex where that cannot be
# written), so that it outlives the checkout. --with-lv2 adds Debian's lilv
# (liblilv-0-0), which the LV2 test host of the cross build links and runs.
# The machine's package state is left alone: apt runs with a private
# configuration (the target architecture, an empty dpkg status, its own lists
# and cache) and only downloads; the packages are unpacked with dpkg-deb -x.
# Their symbols and shlibs files are gathered in SYSROOT/DEBIAN/, where
# dpkg-shlibdeps -S SYSROOT finds the dependencies of a cross-built package
# on the target's libraries (tools/package-deb.sh).
# The package sources are taken from the machine's own apt configuration at
# run time (their suites renamed for another release). Does nothing when the
# sysroot already holds every package; runs of the same sysroot wait for each other.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
arch=armhf
release=bookworm
with_lv2=0
while [[ ${1:-} == --* ]]; do
    case $1 in
        --with-lv2) with_lv2=1; shift; continue ;;
        --arch) arch=${2:?--arch needs amd64, armhf or arm64} ;;
        --release) release=${2:?--release needs bookworm or trixie} ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
    shift 2
done
case $arch in
    amd64 | armhf | arm64) ;;
    *) echo "unknown architecture $arch (amd64, armhf or arm64)" >&2; exit 1 ;;
esac
case $release in
    bookworm)
        wanted=(puredata-core pd-freeverb puredata-extra)
        default_sysroot=$repo/build-$arch/sysroot
        ;;
    trixie)
        wanted=(puredata-core puredata64-core pd-freeverb puredata-extra puredata-dev)
        cache=${ORVEX_CACHE:-/var/cache/orvex}
        if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w $cache ]]; then
            cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvex
        fi
        default_sysroot=$cache/debian13-$arch
        ;;
    *) echo "unknown release $release (bookworm or trixie)" >&2; exit 1 ;;
esac
((with_lv2)) && wanted+=(liblilv-0-0)
sysroot=$(realpath -m "${1:-$default_sysroot}")
pd_binary=usr/lib/puredata/bin/pd
complete_mark=.orvex-sysroot-packages

# The mark lists every unpacked package, "NAME VERSION" a line.
complete() {
    [[ -e $sysroot/$pd_binary && -f $sysroot/$complete_mark && -f $sysroot/DEBIAN/symbols ]] || return 1
    local package
    for package in "${wanted[@]}"; do
        grep -q "^$package " "$sysroot/$complete_mark" || return 1
    done
}
if complete; then
    echo "$release $arch sysroot ready: $sysroot"
    exit 0
fi
mkdir -p "$(dirname "$sysroot")"
exec 9>"$sysroot.lock"
flock 9
if complete; then
    echo "$release $arch sysroot ready: $sysroot"
    exit 0
fi

work=$sysroot.apt
rm -rf "$work"
mkdir -p "$work"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d,log}
: >"$work/status"

# Source entries of the machine, reduced to binary ("deb") entries that may
# serve the architecture: one-line entries from *.list files and deb822 stanzas from
# *.sources files, as apt itself reads them. Suites of the machine's own
# release (CODENAME, CODENAME-updates, ...) are renamed for the one wanted.
machine_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# shellcheck disable=SC2016 # awk code
rename_suite='function renamed(suite) {
    if (from != "" && (suite == from || index(suite, from "-") == 1)) return to substr(suite, length(from) + 1)
    return suite
}'
shopt -s nullglob
: >"$work/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    awk "$rename_suite"'
        /^[[:space:]]*deb[[:space:]]/ {
            options = ""
            rest = $0
            if (match($0, /\[[^]]*\]/)) {
                options = substr($0, RSTART, RLENGTH)
                if (options ~ /arch=/ && options !~ ("arch=([^] ]*,)?" arch)) next
                rest = substr($0, RSTART + RLENGTH)
            }
            n = split(rest, field, /[[:space:]]+/)
            line = "deb " options
            for (i = 1; i <= n; ++i) {
                if (field[i] == "" || field[i] == "deb") continue
                line = line " " (++seen == 2 ? renamed(field[i]) : field[i])
            }
            seen = 0
            print line
        }' arch="$arch" from="$machine_release" to="$release" "$list" >>"$work/sources.list"
done
count=0
for sources in /etc/apt/sources.list.d/*.sources; do
    count=$((count + 1))
    awk "$rename_suite"'
        function flush() {
            if (stanza != "" && types ~ /(^|[[:space:]])deb([[:space:]]|$)/ &&
                tolower(enabled) != "no" && (arches == "" || arches ~ ("(^|[[:space:]])" arch "([[:space:]]|$)")))
                printf "%s\n", stanza
            stanza = ""; types = ""; enabled = ""; arches = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        {
            line = $0
            if (match(line, /^[A-Za-z0-9-]+:/)) {
                key = tolower(substr(line, 1, RLENGTH - 1))
                value = substr(line, RLENGTH + 1)
                gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
                if (key == "types") { types = value; line = "Types: deb" }
                else if (key == "enabled") enabled = value
                else if (key == "architectures") arches = value
                else if (key == "suites") {
                    n = split(value, suite, /[[:space:]]+/)
                    line = "Suites:"
                    for (i = 1; i <= n; ++i) line = line " " renamed(suite[i])
                }
            }
            stanza = stanza line "\n"
        }
        END { flush() }' arch="$arch" from="$machine_release" to="$release" "$sources" >"$work/sources.list.d/machine-$count.sources"
done
if ! grep -q . "$work/sources.list" "$work"/sources.list.d/*.sources 2>/dev/null; then
    echo "no usable apt source entries found in /etc/apt" >&2
    exit 1
fi

cat >"$work/apt.conf" <<EOF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Dir::State "$work";
Dir::State::status "$work/status";
Dir::State::Lists "$work/lists";
Dir::Cache "$work/cache";
Dir::Log "$work/log";
Dir::Etc::SourceList "$work/sources.list";
Dir::Etc::SourceParts "$work/sources.list.d";
Dir::Etc::Preferences "$work/preferences";
Dir::Etc::PreferencesParts "$work/preferences.d";
EOF
# Read after the machine's own settings (kept for its proxy and archive
# options): drops the hooks that would act on the machine's own cache.
cat >"$work/no-hooks.conf" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
#clear DPkg::Pre-Install-Pkgs;
EOF

apt_private() {
    APT_CONFIG=$work/apt.conf apt-get -c "$work/no-hooks.conf" -q "$@"
}
apt_private update >"$work/log/update.txt"
apt_private install --download-only --no-install-recommends -y "${wanted[@]}" >"$work/log/install.txt"

staging=$sysroot.partial
rm -rf "$staging" "$sysroot"
mkdir -p "$staging/DEBIAN"
: >"$staging/DEBIAN/symbols"
: >"$staging/DEBIAN/shlibs"
for deb in "$work"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$staging"
    rm -rf "$work/control"
    dpkg-deb -e "$deb" "$work/control"
    for file in symbols shlibs; do
        if [[ -f $work/control/$file ]]; then cat "$work/control/$file" >>"$staging/DEBIAN/$file"; fi
    done
    # shellcheck disable=SC2016 # dpkg-deb's own ${field} syntax
    dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb" >>"$staging/$complete_mark"
done
# Debian 13 keeps everything under /usr; its programs still look for the
# loader in /lib, as qemu -L does.
for top in bin sbin lib lib64; do
    if [[ -d $staging/usr/$top && ! -e $staging/$top ]]; then
        ln -s "usr/$top" "$staging/$top"
    fi
done
if [[ ! -x $staging/$pd_binary ]]; then
    echo "puredata-core did not unpack to $staging/$pd_binary" >&2
    exit 1
fi
mv "$staging" "$sysroot"
rm -rf "$work"
echo "$release $arch sysroot ready: $sysroot ($(wc -l <"$sysroot/$complete_mark") packages)"
