#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, float-cast-overflow included) and runs each one
# for a bounded time, starting from its seed corpus in fuzz/corpus/NAME.
# Usage: tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET_REGEX]
#   SECONDS_PER_TARGET  default 20
#   TARGET_REGEX        only the targets whose name matches (default: all)
# The build goes to $ORVEX_FUZZ_BUILD (default build-fuzz); what the targets
# find beyond the seeds goes to BUILD/corpus/NAME, crash inputs to
# BUILD/fuzz-artifacts, the log of each run to BUILD/fuzz-logs/NAME.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
pattern="${2:-.}"
build="${ORVEX_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEX_FUZZ=ON -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_PLUGINS=OFF -DORVEX_BUILD_LV2=OFF -DORVEX_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C "$build"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

status=0
while read -r target; do
  name="${target%_fuzz}"
  [[ -n "$target" && "$name" =~ $pattern ]] || continue
  work="$build/corpus/$name"
  mkdir -p "$work"
  corpora=("$work")
  [ -d "$root/fuzz/corpus/$name" ] && corpora+=("$root/fuzz/corpus/$name")
  log="$build/fuzz-logs/$name.log"
  # -timeout catches an input that hangs; the outer timeout a target that does.
  if timeout $((seconds + 300)) "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
      "${corpora[@]}" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")"
    echo "$name: ${runs:-?} runs in ${took:-$seconds} s"
  else
    echo "$name: FAILED, see $log (the input is in $build/fuzz-artifacts/)" >&2
    grep -m 3 -E 'invariant broken|runtime error|ERROR: AddressSanitizer|Pd stand-in' "$log" >&2 || true
    status=1
  fi
done <"$build/fuzz-targets.txt"
exit $status
