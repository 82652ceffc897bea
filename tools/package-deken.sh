#!/usr/bin/env bash
# Packs builds into the form Pd's external manager (deken) installs, beside
# each other in OUT_DIR:
#   orvex[vVERSION](TAG)(TAG)....dek  a zip holding the one folder orvex/ (the
#                                     plug-ins, the abstractions built on them, their
#                                     help patches, README.md, LICENSE)
#   ....dek.sha256                    the archive's SHA-256, in hex
#   ....dek.txt                       the objects list: "NAME<TAB>DESCRIPTION" a line,
#                                     the description taken from the help patch's [pd META]
# Each TAG is Pd's tag of plug-in files the folder holds: Linux-CPU-FLOATSIZE,
# CPU read from their ELF headers (amd64 for x86-64, armv7 for 32-bit ARM
# hard-float, arm64 for 64-bit ARM), FLOATSIZE 64 for the files of the
# double-precision Pd (NAME~.linux-CPU-64.so), else 32.
# Usage:
#   tools/package-deken.sh [BUILD_DIR] [OUT_DIR]   one build (defaults: build, BUILD_DIR/deken)
#   tools/package-deken.sh --every-board [OUT_DIR] (default: build/deken)
# --every-board builds what it needs (the x86-64 build in build, the armhf
# and arm64 cross builds in build-armhf and build-arm64, configured when
# missing, their plug-ins only) and packs all three into one folder: the
# plug-ins of every board in both float sizes, each under the name its Pds load.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = --every-board ]; then
  out="${2:-$root/build/deken}"
  # The header of the double-precision Pd, from the Debian 13 sysroot.
  "$root/tools/arm/make-sysroot.sh" --release trixie --arch amd64 >/dev/null
  builds=()
  for board in native armhf arm64; do
    if [ $board = native ]; then
      dir="$root/build" configure=(-DCMAKE_BUILD_TYPE=Release)
    else
      dir="$root/build-$board" configure=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$board.cmake")
    fi
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      cmake -S "$root" -B "$dir" -G Ninja "${configure[@]}" -DORVEX_BUILD_TESTS=OFF \
        -DORVEX_BUILD_BENCHMARKS=OFF >/dev/null
    fi
    mapfile -t plugin_targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([a-z]*_plugin\(64\)\?\): .*/\1/p')
    ninja -C "$dir" "${plugin_targets[@]}" >/dev/null
    builds+=("$dir")
  done
else
  builds=("$(cd "${1:-$root/build}" && pwd)")
  out="${2:-${builds[0]}/deken}"
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
build="${builds[0]}"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
if [ -z "$version" ]; then
  echo "package: $build is not a configured build folder" >&2
  exit 1
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# The builds' folders merge: each plug-in file's name is its own board's and
# float size's, and the other files are the same in every build.
for each in "${builds[@]}"; do
  cmake --install "$each" --component pd --prefix "$stage" >/dev/null
done
folder="$stage/orvex"

# Pd's name of the processor of one ELF file, from its class and machine fields.
elf_cpu() {
  local bytes
  read -r -a bytes <<<"$(od -An -v -t u1 -N 20 "$1" | tr "\n" " ")"
  if [ "${#bytes[@]}" -lt 20 ] || [ "${bytes[0]}" -ne 127 ] || [ "${bytes[1]}" -ne 69 ]; then
    echo "package: $1 is not an ELF file" >&2
    return 1
  fi
  local class="${bytes[4]}" machine=$((bytes[18] + 256 * bytes[19]))
  case "$class:$machine" in
    2:62) echo amd64 ;;
    1:40) echo armv7 ;;
    2:183) echo arm64 ;;
    *)
      echo "package: $1 is built for ELF class $class, machine $machine: no tag for it" >&2
      return 1
      ;;
  esac
}

shopt -s nullglob
plugins=("$folder"/*~.l_* "$folder"/*~.linux-*.so "$folder"/*~.pd_linux)
if [ ${#plugins[@]} -eq 0 ]; then
  echo "package: the builds in ${builds[*]} install no plug-ins" >&2
  exit 1
fi
declare -A present
for plugin in "${plugins[@]}"; do
  size=32
  case "$plugin" in *-64.so) size=64 ;; esac
  present["Linux-$(elf_cpu "$plugin")-$size"]=1
done
tags=""
for cpu in amd64 armv7 arm64; do
  for size in 32 64; do
    [ -n "${present[Linux-$cpu-$size]:-}" ] && tags+="(Linux-$cpu-$size)"
  done
done

name="orvex[v$version]$tags.dek"
rm -f "$out/$name" "$out/$name.sha256" "$out/$name.txt"
(cd "$stage" && cmake -E tar cf "$out/$name" --format=zip orvex)
sha256sum "$out/$name" | cut -d ' ' -f 1 >"$out/$name.sha256"

# The objects list. A patch file is a list of records ending in an unescaped
# ';' at the end of a line (Pd wraps long records over several lines); the
# DESCRIPTION record is the one inside the [pd META] subpatch.
for help in "$folder"/*-help.pd; do
  object="$(basename "$help" -help.pd)"
  description="$(awk '
    { record = (record == "" ? $0 : record " " $0) }
    /[^\\];$/ || /^;$/ {
      sub(/;$/, "", record)
      if (record ~ /^#N canvas .* META 0$/) inside = 1
      else if (record ~ /^#X restore .* pd META$/) inside = 0
      else if (inside && record ~ /^#X text [-0-9.]+ [-0-9.]+ DESCRIPTION /) {
        sub(/^#X text [-0-9.]+ [-0-9.]+ DESCRIPTION /, "", record)
        sub(/, f [0-9]+$/, "", record)
        gsub(/ \\,/, ",", record)
        gsub(/ \\;/, ";", record)
        gsub(/\\\$/, "$", record)
        print record
        exit
      }
      record = ""
    }' "$help")"
  if [ -z "$description" ]; then
    echo "package: $help has no DESCRIPTION in its [pd META]" >&2
    exit 1
  fi
  printf '%s\t%s\n' "$object" "$description" >>"$out/$name.txt"
done

echo "$out/$name"
echo "$out/$name.sha256"
echo "$out/$name.txt"
