#!/bin/bash
# The cost per sample frame of each LV2 plug-in under the project's lilv host
# (tests/lv2/lv2_run.cpp), at 48 kHz in blocks of 64, the cases of
# tools/bench-pd.sh: lentra at 250 ms and 40 % fed noise, halvo fed noise,
# aulette and piano holding one note struck at the start.
#
#   tools/bench-lv2.sh [--smoke] [--worst] [BUILD_DIR] [ARM_FLAVOURS]
#
# x86-64 (BUILD_DIR, default build): the instructions of the plug-in's run()
# and all it calls, counted by callgrind (valgrind), per frame. ARM_FLAVOURS
# (comma-separated, default none): armhf (build-armhf on a core without
# NEON), armhf-neon (the same on a core with NEON, where the plug-ins take
# their NEON code), arm64 (build-arm64): the instructions in the plug-in's
# own binary counted by tools/arm/insn-count.c under qemu, a long run less a
# short one, per frame. --smoke runs every case briefly (checking that the
# measurement works, not its figures). --worst also gives, on x86-64, the
# worst run() of each event of `orvex_lv2_run NAME events` as a multiple of
# the steady one (callgrind dumps after every run()): the median of the
# steady phase, for the chord the median of the chord's own second half.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0 worst=0
while [[ ${1:-} == --* ]]; do
    case $1 in
        --smoke) smoke=1 ;;
        --worst) worst=1 ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
    shift
done
build=$(realpath -m "${1:-$root/build}")
flavours=${2:-}
rate=48000
short=0.5 long=2.5
((smoke)) && short=0.05 long=0.1
cases=("lentra delay=250 feedback=40" "halvo" "aulette" "piano")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

per_frame() {  # instructions seconds
    awk -v n="$1" -v s="$2" -v r="$rate" 'BEGIN { printf "%.1f", n / (s * r) }'
}

printf '%-10s' plugin
echo -n " | x86-64"
IFS=, read -ra arm <<<"$flavours"
for flavour in "${arm[@]}"; do printf ' | %s' "$flavour"; done
echo

if ((${#arm[@]})); then
    cc -O2 -Wall -Wextra -shared -fPIC -o "$work/insn-count.so" "$root/tools/arm/insn-count.c"
fi

# Instructions in the bundle's binaries during one ARM run.
arm_count() {  # flavour seconds case...
    local flavour=$1 seconds=$2 dir qemu cpu lib
    shift 2
    case $flavour in
        armhf) dir=$root/build-armhf qemu=qemu-arm cpu=cortex-a15,neon=off lib=/usr/arm-linux-gnueabihf ;;
        armhf-neon) dir=$root/build-armhf qemu=qemu-arm cpu=cortex-a15 lib=/usr/arm-linux-gnueabihf ;;
        arm64) dir=$root/build-arm64 qemu=qemu-aarch64 cpu=cortex-a72 lib=/usr/aarch64-linux-gnu ;;
        *) echo "unknown ARM flavour $flavour" >&2; exit 1 ;;
    esac
    "$qemu" -cpu "$cpu" -L "$lib" -plugin "$work/insn-count.so,out=$work/counts,detail=orvex.lv2" \
        "$dir/tests/lv2/orvex_lv2_run" "$1" "$seconds" 64 "${@:2}"
    awk '$1 == "file" && $3 ~ /\/orvex\.lv2\// { n += $2 } END { print n + 0 }' "$work/counts"
}

for entry in "${cases[@]}"; do
    read -ra args <<<"$entry"
    printf '%-10s' "${args[0]}"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind" --collect-atstart=no \
        '--toggle-collect=*runLv2*' "$build/tests/lv2/orvex_lv2_run" "${args[0]}" "$long" 64 \
        "${args[@]:1}" 2>"$work/valgrind.txt"
    collected=$(awk '/Collected :/ { print $NF }' "$work/valgrind.txt")
    echo -n " | $(per_frame "$collected" "$long")"
    for flavour in "${arm[@]}"; do
        a=$(arm_count "$flavour" "$short" "${args[@]}")
        b=$(arm_count "$flavour" "$long" "${args[@]}")
        echo -n " | $(per_frame $((b - a)) "$(awk -v l="$long" -v s="$short" 'BEGIN { print l - s }')")"
    done
    echo
done

((worst)) || exit 0
# "PHASE INSTRUCTIONS", one line per run() call of the events score.
worst_runs() {  # case...
    local name=$1 routine
    routine=$(nm -C --defined-only "$build/lv2-path/orvex.lv2/$name.so" | sed -n 's/^[0-9a-f]* [tT] \(.*runLv2(.*\)$/\1/p' | head -1)
    [[ -n $routine ]] || { echo "no runLv2 in $name.so" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file="$work/worst.cg" --collect-atstart=no \
        '--toggle-collect=*runLv2*' "--dump-after=$routine" --combine-dumps=yes --dump-instr=no \
        "$build/tests/lv2/orvex_lv2_run" "$name" events 64 "${@:2}" >"$work/phases.txt" 2>"$work/valgrind.txt"
    awk 'FNR == NR { if ($1 == "totals:") cost[++parts] = $2; next }
         $1 == "phase" { for (i = 0; i < $3; ++i) print $2, cost[++calls] }
         END { if (calls == 0 || calls > parts) exit 1 }' "$work/worst.cg" "$work/phases.txt"
}
echo
echo "worst run() of each event / steady run() (x86-64, block 64)"
events="start controls fade out-of-range clear note-on"
printf '%-10s | steady |' plugin
for event in $events; do printf ' %s |' "$event"; done
echo
for entry in "${cases[@]}"; do
    read -ra args <<<"$entry"
    worst_runs "${args[@]}" >"$work/runs.txt"
    median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    steady=$(awk '$1 == "steady" { print $2 }' "$work/runs.txt" | median)
    printf '%-10s | %s |' "${args[0]}" "$steady"
    for event in $events; do
        reference=$steady
        if [[ $event == note-on ]]; then
            reference=$(awk '$1 == "note-on" { v[++n] = $2 } END { for (i = n / 2 + 1; i <= n; ++i) print v[i] }' "$work/runs.txt" | median)
        fi
        printf ' %s |' "$(awk -v e="$event" -v s="$reference" '$1 == e && $2 > w { w = $2; seen = 1 }
            END { if (seen) printf "%.2f", w / s; else printf "-" }' "$work/runs.txt")"
    done
    echo
done
