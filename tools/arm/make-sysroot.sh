#!/bin/bash
# Builds a sysroot holding Debian's ARM Pd (puredata-core), the vanilla peers
# the benchmarks compare with (pd-freeverb, puredata-extra) and their whole
# library closure, for running Pd under qemu:
#
#   tools/arm/make-sysroot.sh [--arch armhf|arm64] [SYSROOT]
#
# The architecture defaults to armhf, the sysroot to build-ARCH/sysroot.
# The machine's package state is left alone: apt runs with a private
# configuration (the target architecture, an empty dpkg status, its own lists
# and cache) and only downloads; the packages are unpacked with dpkg-deb -x.
# The package sources are taken from the machine's own apt configuration at
# run time. Does nothing when the sysroot already holds every package.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
arch=armhf
if [[ ${1:-} == --arch ]]; then
    arch=${2:?--arch needs armhf or arm64}
    shift 2
fi
case $arch in
    armhf | arm64) ;;
    *) echo "unknown architecture $arch (armhf or arm64)" >&2; exit 1 ;;
esac
sysroot=$(realpath -m "${1:-$repo/build-$arch/sysroot}")
pd_binary=usr/lib/puredata/bin/pd
complete_mark=.orvex-sysroot-packages
wanted=(puredata-core pd-freeverb puredata-extra)

# The mark lists every unpacked package, "NAME VERSION" a line.
complete() {
    [[ -x $sysroot/$pd_binary && -f $sysroot/$complete_mark ]] || return 1
    local package
    for package in "${wanted[@]}"; do
        grep -q "^$package " "$sysroot/$complete_mark" || return 1
    done
}
if complete; then
    echo "$arch sysroot ready: $sysroot"
    exit 0
fi

work=$sysroot.apt
rm -rf "$work"
mkdir -p "$work"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d,log}
: >"$work/status"

# Source entries of the machine, reduced to binary ("deb") entries that may
# serve the architecture: one-line entries from *.list files and deb822 stanzas from
# *.sources files, as apt itself reads them.
shopt -s nullglob
: >"$work/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    awk '
        /^[[:space:]]*deb[[:space:]]/ {
            if (match($0, /\[[^]]*\]/)) {
                options = substr($0, RSTART, RLENGTH)
                if (options ~ /arch=/ && options !~ ("arch=([^] ]*,)?" arch)) next
            }
            print
        }' arch="$arch" "$list" >>"$work/sources.list"
done
count=0
for sources in /etc/apt/sources.list.d/*.sources; do
    count=$((count + 1))
    awk '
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
            }
            stanza = stanza line "\n"
        }
        END { flush() }' arch="$arch" "$sources" >"$work/sources.list.d/machine-$count.sources"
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
mkdir -p "$staging"
for deb in "$work"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$staging"
    # shellcheck disable=SC2016 # dpkg-deb's own ${field} syntax
    dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb" >>"$staging/$complete_mark"
done
if [[ ! -x $staging/$pd_binary ]]; then
    echo "puredata-core did not unpack to $staging/$pd_binary" >&2
    exit 1
fi
mv "$staging" "$sysroot"
rm -rf "$work"
echo "$arch sysroot ready: $sysroot ($(wc -l <"$sysroot/$complete_mark") packages)"
