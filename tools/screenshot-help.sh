#!/usr/bin/env bash
# Opens a help patch in the real Pd GUI on a virtual screen (Xvfb) and saves a
# picture of its window. Installs the GUI, Xvfb and the grabber when missing
# (they are not needed to build or test).
# Usage: tools/screenshot-help.sh [HELP_PATCH] [OUT_PNG] [BUILD_DIR]
#   defaults: help/lentra~-help.pd, docs/images/lentra~-help.png, build
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
patch="$(realpath "${1:-$root/help/lentra~-help.pd}")"
out="$(realpath -m "${2:-$root/docs/images/$(basename "$patch" .pd).png}")"
build="$(realpath -m "${3:-$root/build}")"

missing=()
command -v pd >/dev/null || missing+=(puredata-core)
[ -x /usr/bin/pd-gui ] || missing+=(puredata-gui)
command -v Xvfb >/dev/null || missing+=(xvfb)
[ -x /usr/bin/import ] || missing+=(imagemagick)
command -v xwininfo >/dev/null || missing+=(x11-utils)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

if ! compgen -G "$build/pd/*.pd_linux" >/dev/null; then
  echo "screenshot: no plug-ins in $build/pd: the objects would show as broken boxes" >&2
  exit 1
fi

# A free display number: the first without a lock file.
display=99
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
work="$(mktemp -d)"
xvfb_pid=""
pd_pid=""
cleanup() {
  [ -n "$pd_pid" ] && kill "$pd_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb ":$display" -screen 0 1400x1100x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do
  xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done

# The patch's window is titled with its file name.
name="$(basename "$patch")"
pd -noprefs -nosound -nomidi -nrt -path "$build/pd" -open "$patch" >"$work/pd.log" 2>&1 &
pd_pid=$!
window=""
for _ in $(seq 100); do
  window="$(xwininfo -root -tree 2>/dev/null | grep -F "\"$name" | awk '{print $1}' | head -n 1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "screenshot: no window for $name; Pd said:" >&2
  cat "$work/pd.log" >&2
  exit 1
fi
sleep 2  # let the GUI finish drawing the boxes
mkdir -p "$(dirname "$out")"
/usr/bin/import -window "$window" "$out"
echo "$out"
