#!/bin/bash
# Makes a pristine Debian root with Debian's own Pd installed, as a user's
# system has it, for installing the pd-orvex package into a copy of it:
#
#   tools/deb/make-root.sh RELEASE ROOT      (RELEASE: 12 or 13)
#
# Debian 12 ("bookworm") gets puredata-core, Debian 13 ("trixie")
# puredata-core and puredata64-core (the double-precision Pd). The root is
# made by mmdebstrap (variant apt: the essential packages and apt) from the
# Debian archive the machine's own apt sources name, amd64 only. Does
# nothing when ROOT is complete already; a half-made root is made again.
set -euo pipefail

release=${1:?release: 12 or 13}
root=$(realpath -m "${2:?root folder}")
case $release in
    12) suite=bookworm packages=puredata-core ;;
    13) suite=trixie packages=puredata-core,puredata64-core ;;
    *) echo "unknown Debian release $release (12 or 13)" >&2; exit 1 ;;
esac
complete_mark=$root/.orvex-root
if [[ -f $complete_mark ]]; then
    echo "Debian $release root ready: $root"
    exit 0
fi

# The URI of the machine's Debian archive: the source that serves the
# machine's own release (one-line *.list entries or deb822 *.sources stanzas).
host_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
shopt -s nullglob
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] && sources+=("$file")
done
uri=$(awk -v suite="$host_suite" '
    FNR == 1 { uris = ""; suites = "" }
    /^[[:space:]]*deb[[:space:]]/ {
        sub(/\[[^]]*\][[:space:]]*/, "")
        if ($3 == suite) { print $2; found = 1; exit }
        next
    }
    /^[[:space:]]*#/ { next }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) suites = suite }
    /^[[:space:]]*$/ { if (uris != "" && suites != "") { print uris; found = 1; exit } uris = ""; suites = "" }
    END { if (!found && uris != "" && suites != "") print uris }
' "${sources[@]}" /dev/null)
if [[ -z $uri ]]; then
    echo "no apt source for the machine's release ($host_suite) in /etc/apt" >&2
    exit 1
fi

partial=$root.partial
rm -rf "$partial" "$root"
mkdir -p "$(dirname "$root")"
started=$SECONDS
mmdebstrap --quiet --variant=apt --architectures=amd64 --include="$packages" "$suite" "$partial" \
    "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
chroot "$partial" dpkg-query -W -f='${Package} ${Version}\n' >"$partial/.orvex-root"
mv "$partial" "$root"
echo "Debian $release root made in $((SECONDS - started)) s: $root ($(du -sm "$root" | cut -f1) MB)"
