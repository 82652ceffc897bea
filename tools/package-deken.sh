#!/usr/bin/env bash
# Packs a build into the form Pd's external manager (deken) installs, beside
# each other in OUT_DIR:
#   orvex[vVERSION](ARCH).dek         a zip holding the one folder orvex/ (the
#                                     plug-ins, the abstractions built on them, their
#                                     help patches, README.md, LICENSE)
#   orvex[vVERSION](ARCH).dek.sha256  the archive's SHA-256, in hex
#   orvex[vVERSION](ARCH).dek.txt     the objects list: "NAME<TAB>DESCRIPTION" a line,
#                                     the description taken from the help patch's [pd META]
# ARCH is Pd's tag for the plug-ins' target, read from their ELF headers:
# Linux-amd64-32 (x86-64), Linux-armv7-32 (32-bit ARM, hard-float) or
# Linux-arm64-32 (64-bit ARM); the trailing 32 is the size of Pd's floats.
# Usage: tools/package-deken.sh [BUILD_DIR] [OUT_DIR]   (defaults: build, BUILD_DIR/deken)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$build/deken}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
if [ -z "$version" ]; then
  echo "package: $build is not a configured build folder" >&2
  exit 1
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
folder="$stage/orvex"

# Pd's architecture tag of one ELF file, from its class and machine fields.
elf_tag() {
  local bytes
  read -r -a bytes <<<"$(od -An -v -t u1 -N 20 "$1" | tr "\n" " ")"
  if [ "${#bytes[@]}" -lt 20 ] || [ "${bytes[0]}" -ne 127 ] || [ "${bytes[1]}" -ne 69 ]; then
    echo "package: $1 is not an ELF file" >&2
    return 1
  fi
  local class="${bytes[4]}" machine=$((bytes[18] + 256 * bytes[19]))
  case "$class:$machine" in
    2:62) echo Linux-amd64-32 ;;
    1:40) echo Linux-armv7-32 ;;
    2:183) echo Linux-arm64-32 ;;
    *)
      echo "package: $1 is built for ELF class $class, machine $machine: no tag for it" >&2
      return 1
      ;;
  esac
}

shopt -s nullglob
plugins=("$folder"/*.pd_linux)
if [ ${#plugins[@]} -eq 0 ]; then
  echo "package: the build in $build installs no plug-ins" >&2
  exit 1
fi
arch=""
for plugin in "${plugins[@]}"; do
  tag="$(elf_tag "$plugin")"
  if [ -n "$arch" ] && [ "$tag" != "$arch" ]; then
    echo "package: plug-ins of two architectures ($arch, $tag) in one build" >&2
    exit 1
  fi
  arch="$tag"
done

name="orvex[v$version]($arch).dek"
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
