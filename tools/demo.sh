#!/usr/bin/env bash
# Plays every demo patch in the real Pd, headless, with the built plug-ins,
# and writes what each one sounds like to BUILD_DIR/demo/NAME.wav (with a
# spectrogram beside it when sox is there).
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="$build/demo"
mkdir -p "$out"
status=0
for patch in "$root"/demo/*.pd; do
  name="$(basename "$patch" .pd)"
  cp "$patch" "$out/$name.pd"
  rm -f "$out/$name.wav"
  if ! (cd "$out" && timeout 300 pd -noprefs -nogui -batch -nosound -nrt -stderr -r 48000 \
        -path "$build/pd" -open "$name.pd" >"$out/$name.log" 2>&1); then
    echo "demo $name: pd failed, see $out/$name.log" >&2
    status=1
    continue
  fi
  if [ ! -s "$out/$name.wav" ]; then
    echo "demo $name: no sound written, see $out/$name.log" >&2
    status=1
    continue
  fi
  if command -v sox >/dev/null; then
    sox "$out/$name.wav" -n remix 1 rate 24k spectrogram -x 1200 -y 513 -z 100 -t "$name~" \
      -c "orvex demo" -o "$out/$name.png" 2>/dev/null || true
  fi
  echo "$name~: $out/$name.wav"
done
exit $status
