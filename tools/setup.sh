#!/usr/bin/env bash
# From a fresh Debian 12 machine: installs what is missing, builds the four
# plug-ins and plays the demo patches in Pd, headless, writing their sound.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C "$root/build"
"$root/tools/demo.sh" "$root/build"
