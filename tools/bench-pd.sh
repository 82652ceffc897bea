#!/usr/bin/env bash
# Cost of the orvex objects inside the real Pd, side by side with what a Pd
# user would patch instead, measured in the same run.
#
# Every case is a patch that this script writes: a [pd case] subpatch with its
# own [block~] holding a signal source and N instances of one object, run in
# `pd -nogui -batch -nrt` at 48 kHz. The cost of an instance is the case's
# CPU time minus that of the same patch without the object, divided by N:
#
#   lentra~  vs a vanilla stereo feedback delay: per channel [delwrite~],
#            [delread4~] and [*~] feedback (250 ms, 40 % on both sides;
#            lentra-default is lentra~ at its default controls, lentra-glide
#            lentra~ always cross-fading: a new delay every 20 ms, each
#            cross-fade 100 ms long);
#   halvo~   vs [freeverb~] (pd-freeverb) and [rev3~] (puredata-extra),
#            compared per output channel (8, 2 and 4 of them);
#   aulette~ and piano~ (a note held, default controls) vs one [osc~];
#   piano-poly: the abstraction [piano-poly~ 8] holding a four-note chord
#            vs one piano~; poly16-silent, poly16-1-note, poly16-4-notes:
#            [piano-poly~ 16] with no note, one note and four notes held
#            (a voice released and fallen silent stops computing);
#   mono, mono-silent: [aulette-mono~] holding a note and without one, vs
#            one aulette~.
#
# Modes (any combination; timing is the default):
#   --time       median CPU time of --repeats runs of --seconds of audio, as a
#                share of one core in real time, and the ratio to the peer
#   --callgrind  one run of --cg-seconds under valgrind's callgrind, counting
#                only inside Pd's DSP tick: instructions per sample frame of
#                each object, of orvex_perform and the engine's compute, and
#                of the perform routines each object adds (Pd's own static
#                routines show as addresses: Debian strips the binary)
#   --growth     block 1 against block 64 per object (callgrind when it is
#                selected, else timed), 1, 10 and 100 instances (timed), and
#                the time and memory it takes to create an object
#   --arm FLAVOUR[:BUILD_DIR],...
#                the same cases in Debian's ARM Pd under qemu: FLAVOUR armhf
#                (an emulated core without NEON), armhf-neon (one with NEON)
#                or arm64; plug-ins from BUILD_DIR/pd, by default build-armhf
#                for both armhf flavours (its plug-ins pick their code when
#                they load) and build-arm64. Guest instructions per sample
#                frame of each object and peer at block 64 and block 1, with
#                the ratios, and a table of every flavour side by side (with
#                x86-64 when --callgrind runs too). Counted by
#                tools/arm/insn-count.c, a qemu plug-in built here with the
#                host compiler; runs of --arm-seconds and five times that
#                cancel loading and set-up
#   --arm-exact  with --arm: checks that the count is exact, one case counted
#                again with qemu translating one instruction at a time
#   --worst      the worst block of each object in each event (steady audio,
#                note-ons, every control every block, "active" fades, delay
#                changes, a guard clear, a long bad episode, feedback 1000 %,
#                out-of-range values, DSP restarts), as a multiple of its
#                steady block: the events patch of the probe test
#                (tests/pd/realtime) under callgrind, one dump per perform
#                call, with the probe naming each call's object and event
#                (needs the test build: BUILD_DIR/tests/pd/realtime)
#   --smoke      every patch once, briefly: checks that the script and the
#                patches work, measures nothing worth keeping
#   --pd HOST    the Pd the native modes run in: debian12 (the default, the
#                machine's own Pd 0.53), debian13 (Pd 0.55, 32-bit floats) or
#                debian13-64 (its double-precision Pd, with the 64-bit
#                plug-ins), the last two from the Debian 13 sysroot of
#                tools/arm/make-sysroot.sh --release trixie --arch amd64
#                (its pd-freeverb and puredata-extra the peers)
#
# Usage: tools/bench-pd.sh [--time] [--callgrind] [--growth] [--worst] [--smoke]
#          [--seconds S] [--repeats R] [--instances N] [--cg-seconds S]
#          [--arm FLAVOURS] [--arm-exact] [--arm-seconds S] [--pd HOST]
#          [--only case,case...] [--keep DIR] [BUILD_DIR]
# BUILD_DIR holds the built plug-ins in BUILD_DIR/pd (default: build).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
repeats=5
instances=10
cg_seconds=2
do_time=0
do_callgrind=0
do_growth=0
do_worst=0
smoke=0
arm_flavours=""
arm_exact=0
arm_seconds=0.5
only=""
keep=""
build="$root/build"
pd_host=debian12

while [ $# -gt 0 ]; do
  case "$1" in
    --time) do_time=1 ;;
    --callgrind) do_callgrind=1 ;;
    --growth) do_growth=1 ;;
    --worst) do_worst=1 ;;
    --smoke) smoke=1 ;;
    --arm) arm_flavours="$2"; shift ;;
    --arm-exact) arm_exact=1 ;;
    --arm-seconds) arm_seconds="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --repeats) repeats="$2"; shift ;;
    --instances) instances="$2"; shift ;;
    --cg-seconds) cg_seconds="$2"; shift ;;
    --only) only="$2"; shift ;;
    --keep) keep="$2"; shift ;;
    --pd) pd_host="$2"; shift ;;
    -h|--help) sed -n '2,71p' "$0"; exit 0 ;;
    -*) echo "bench-pd: unknown option $1" >&2; exit 2 ;;
    *) build="$(cd "$1" && pwd)" ;;
  esac
  shift
done
if [ "$do_time$do_callgrind$do_growth$do_worst" = 0000 ] && [ -z "$arm_flavours" ]; then do_time=1; fi
if [ "$smoke" = 1 ]; then
  seconds=1; repeats=1; instances=2; cg_seconds=0.2; arm_seconds=0.05
fi
native=0
[ "$do_time$do_callgrind$do_growth" = 000 ] || native=1
[ "$do_worst" = 0 ] || native=1

plugins="$build/pd"
# The Pd command (pd_cmd), the ending of the plug-in files it loads and the
# folders of its peers.
plugin_ending=.pd_linux
peer_path=()
case "$pd_host" in
  debian12) pd_cmd=(pd) ;;
  debian13 | debian13-64)
    sysroot="$("$root/tools/arm/make-sysroot.sh" --release trixie --arch amd64 | sed -n 's/^.*sysroot ready: \([^ ]*\).*$/\1/p')"
    libraries="$sysroot/usr/lib/x86_64-linux-gnu"
    pd_cmd=("$libraries/ld-linux-x86-64.so.2" --library-path "$libraries" "$sysroot/usr/bin/puredata")
    if [ "$pd_host" = debian13-64 ]; then
      pd_cmd[3]+=64
      plugin_ending=.linux-amd64-64.so
    fi
    # Started from the sysroot, Pd looks for its own extra folder (rev3~)
    # in SYSROOT/usr/lib/extra: name the folders.
    peer_path=(-path "$sysroot/usr/lib/pd/extra" -path "$sysroot/usr/lib/puredata/extra")
    ;;
  *) echo "bench-pd: unknown Pd $pd_host (debian12, debian13 or debian13-64)" >&2; exit 2 ;;
esac
if [ "$native" = 1 ]; then
  for name in lentra halvo aulette piano; do
    [ -f "$plugins/$name~$plugin_ending" ] || { echo "bench-pd: $plugins/$name~$plugin_ending missing (build first)" >&2; exit 1; }
  done
  command -v "${pd_cmd[0]}" >/dev/null || { echo "bench-pd: ${pd_cmd[0]} not found" >&2; exit 1; }
fi
if [ "$do_callgrind$do_worst" != 00 ] && ! command -v valgrind >/dev/null; then
  echo "bench-pd: valgrind not found" >&2; exit 1
fi

if [ -n "$keep" ]; then
  work="$keep"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi

rate=48000

# ---------------------------------------------------------------- the cases
# name|family|object box|signal inlets fed by the source|setup message|outputs
# family "fx" is fed [noise~]; "inst" plays a note from its setup message.
# The peers' inputs and outputs are those of the vanilla objects.
case_table() {
  cat <<'EOF'
lentra|fx|lentra~ 48000|1 2|delay 250 \, feedback 40|2
lentra-default|fx|lentra~ 48000|1 2||2
lentra-glide|fx|lentra~ 48000|1 2|delay 250 \, feedback 40 \, interpolation 100|2
pair|fx|PAIR|||2
halvo|fx|halvo~ 48000|1 2 3 4 5 6 7 8||8
freeverb|fx|freeverb~|0 1||2
rev3|fx|rev3~ 100 90 3000 20|0 1||4
aulette|inst|aulette~ 48000||gate 1|1
piano|inst|piano~ 48000||gate 1|1
piano-poly|inst|piano-poly~ 8||60 100 \, 64 100 \, 67 100 \, 71 100|1
poly16-silent|inst|piano-poly~ 16|||1
poly16-1-note|inst|piano-poly~ 16||60 100|1
poly16-4-notes|inst|piano-poly~ 16||60 100 \, 64 100 \, 67 100 \, 71 100|1
mono|inst|aulette-mono~||72 100|1
mono-silent|inst|aulette-mono~|||1
osc|inst|osc~ 440|||1
EOF
}

# The peer each case is compared with.
peer_of() {
  case "$1" in
    lentra|lentra-default|lentra-glide) echo pair ;;
    halvo) echo "freeverb rev3" ;;
    aulette|piano) echo osc ;;
    piano-poly|poly16-*) echo piano ;;
    mono|mono-silent) echo aulette ;;
    *) echo "" ;;
  esac
}

field() { awk -F'|' -v n="$2" -v c="$1" '$1 == c { print $n }' <<<"$(case_table)"; }
selected() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# Writes a patch: `write_patch FILE CASE COUNT BLOCK AUDIO_SECONDS [DSP]`.
# CASE "none-fx"/"none-inst" is the source alone. With DSP 0 the patch only
# creates its objects and quits (creation cost).
write_patch() {
  local file="$1" name="$2" count="$3" block="$4" secs="$5" dsp="${6:-1}"
  local family object inlets setup
  local run_ms
  run_ms="$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000 }')"
  if [ "$name" = none-fx ] || [ "$name" = none-inst ]; then
    family="${name#none-}"; object=""; count=0
  else
    family="$(field "$name" 2)"; object="$(field "$name" 3)"
    inlets="$(field "$name" 4)"; setup="$(field "$name" 5)"
  fi
  {
    echo "#N canvas 0 0 450 300 12;"
    echo "#N canvas 0 0 450 300 case 0;"
    echo "#X obj 10 10 block~ $block;"
    echo "#X obj 10 40 loadbang;"
    local n=2 source=-1
    if [ "$family" = fx ]; then
      echo "#X obj 10 70 noise~;"; source=$n; n=$((n + 1))
    fi
    local connects=() i
    for ((i = 0; i < count; i++)); do
      if [ "$object" = PAIR ]; then
        # One channel: noise plus 0.4 of the delayed signal into the line.
        local side
        for side in 0 1; do
          echo "#X obj 10 100 delwrite~ d$i-$side 1000;"; local w=$n; n=$((n + 1))
          echo "#X obj 10 130 delread4~ d$i-$side;"; local r=$n; n=$((n + 1))
          echo "#X obj 10 160 *~ 0.4;"; local t=$n; n=$((n + 1))
          echo "#X msg 10 190 250;"; local m=$n; n=$((n + 1))
          connects+=("$source 0 $w 0" "$r 0 $t 0" "$t 0 $w 0" "1 0 $m 0" "$m 0 $r 0")
        done
      else
        echo "#X obj 10 100 $object;"; local o=$n; n=$((n + 1))
        local inlet
        for inlet in $inlets; do connects+=("$source 0 $o $inlet"); done
        if [ -n "$setup" ]; then
          echo "#X msg 10 130 $setup;"; connects+=("1 0 $n 0" "$n 0 $o 0"); n=$((n + 1))
        fi
        if [ "$name" = lentra-glide ]; then
          # [metro 20] -> a counter modulo 7 -> "delay 250 + 10 k": each
          # cross-fade ends on a target that has moved on, so the next one
          # starts at once.
          echo "#X obj 10 160 metro 20;"; echo "#X obj 10 190 f;"; echo "#X obj 10 220 + 1;"
          echo "#X obj 10 250 mod 7;"; echo "#X obj 10 280 * 10;"; echo "#X obj 10 310 + 250;"
          echo "#X msg 10 340 delay \\\$1;"
          connects+=("1 0 $n 0" "$n 0 $((n + 1)) 0" "$((n + 1)) 0 $((n + 2)) 0" "$((n + 2)) 0 $((n + 3)) 0"
                     "$((n + 3)) 0 $((n + 1)) 1" "$((n + 3)) 0 $((n + 4)) 0" "$((n + 4)) 0 $((n + 5)) 0"
                     "$((n + 5)) 0 $((n + 6)) 0" "$((n + 6)) 0 $o 0")
          n=$((n + 7))
        fi
      fi
    done
    local c
    for c in "${connects[@]}"; do echo "#X connect $c;"; done
    echo "#X restore 10 10 pd case;"
    echo "#X obj 10 40 loadbang;"
    if [ "$dsp" = 1 ]; then
      echo "#X msg 10 70 \\; pd dsp 1;"
      echo "#X obj 10 100 delay $run_ms;"
    else
      echo "#X msg 10 70 \\; pd dsp 0;"
      echo "#X obj 10 100 delay 0;"
    fi
    echo "#X msg 10 130 \\; pd quit;"
    echo "#X connect 1 0 2 0;"
    echo "#X connect 1 0 3 0;"
    echo "#X connect 3 0 4 0;"
  } >"$file"
}

pd_args=(-noprefs -nogui -batch -nosound -nrt -stderr -r "$rate" -path "$plugins" "${peer_path[@]}")

# Runs a patch; prints "user+system seconds" (bash's timer, 1 ms resolution).
cpu_of_run() {
  local file="$1" secs="$2" limit t
  limit="$(awk -v s="$secs" 'BEGIN { printf "%d", 60 + s * 20 }')"
  TIMEFORMAT='%3U %3S'
  t="$( { time timeout "$limit" "${pd_cmd[@]}" "${pd_args[@]}" -open "$file" >"$file.log" 2>&1; } 2>&1 )" || {
    echo "bench-pd: $file failed:" >&2; tail -5 "$file.log" >&2; exit 1; }
  if grep -q "couldn't create" "$file.log"; then
    echo "bench-pd: $file: an object could not be created:" >&2
    grep "couldn't create" "$file.log" >&2; exit 1
  fi
  awk '{ printf "%.4f", $1 + $2 }' <<<"$t"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Median CPU seconds of `repeats` runs of a case (the runs of all cases are
# interleaved by the callers, round by round, so that a slow spell of the
# machine hits every case alike).
declare -A samples
timed_round() {
  local key="$1" file="$2" secs="$3"
  samples[$key]="${samples[$key]:-} $(cpu_of_run "$file" "$secs")"
}
median_of() { tr ' ' '\n' <<<"${samples[$1]}" | sed '/^$/d' | median; }

# Share of one core, in percent, of one instance: (case - source) / N / secs.
share() { awk -v c="$1" -v b="$2" -v n="$3" -v s="$4" 'BEGIN { printf "%.4f", (c - b) / n / s * 100 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# Instructions counted inside Pd's DSP tick: "total orvex_perform compute"
# (the last two only for orvex objects), for a patch run under callgrind.
callgrind_counts() {
  local file="$1" out="$1.cg"
  timeout 3600 valgrind --tool=callgrind --toggle-collect=dsp_tick --callgrind-out-file="$out" \
    "${pd_cmd[@]}" "${pd_args[@]}" -open "$file" >"$file.log" 2>&1 || {
    echo "bench-pd: callgrind run of $file failed:" >&2; tail -5 "$file.log" >&2; exit 1; }
  local total perform compute annotated
  total="$(awk '/^totals:/ { print $2 }' "$out")"
  annotated="$(callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null)"
  perform="$(awk '/orvex_perform/ { gsub(",", "", $1); print $1; exit }' <<<"$annotated")"
  compute="$(awk '/::compute\(int, float\*\*, float\*\*\)/ { gsub(",", "", $1); print $1; exit }' <<<"$annotated")"
  # Instructions of each routine on its own (exclusive), one "count name" a
  # line; Pd's own static routines are named by their address.
  callgrind_annotate --threshold=100 "$out" 2>/dev/null |
    awk '/^ *[0-9,]+ +\( *[0-9.]+%\)/ && !/PROGRAM TOTALS/ {
           count = $1; gsub(",", "", count); name = $0
           sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", name); sub(/^\?\?\?:/, "", name)
           sub(/ \[[^]]*\]$/, "", name); gsub(/, /, ",", name); gsub(/ /, "_", name); print count, name }' >"$out.routines"
  echo "$total ${perform:-0} ${compute:-0}"
}

# The routines a case adds to its source alone: "name instructions-per-frame"
# for the largest few, each less what the same routine costs without the object.
routines_of() {  # case-key base-key frames
  awk -v f="$3" 'NR == FNR { base[$2] = $1; next }
                 { d = ($1 - base[$2]) / f; if (d >= 0.5) printf "%.1f %s\n", d, $2 }' \
    "$work/cg-$2.pd.cg.routines" "$work/cg-$1.pd.cg.routines" |
    sort -rn | head -6 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'
}

per_frame() { awk -v a="$1" -v b="$2" -v n="$3" -v f="$4" 'BEGIN { printf "%.1f", (a - b) / n / f }'; }

cases=()
while IFS='|' read -r name _; do selected "$name" && cases+=("$name"); done <<<"$(case_table)"
family_of() { field "$1" 2; }
outputs_of() { field "$1" 6 | tr -d ' '; }

if [ "$native" = 1 ]; then
  echo "# orvex in Pd: $("${pd_cmd[@]}" -version 2>&1 | head -1) ($pd_host), $rate Hz, plug-ins from $plugins"
  echo "# $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores"
fi

# ------------------------------------------------------------------ timing
if [ "$do_time" = 1 ]; then
  echo
  echo "## CPU time: $seconds s of audio, block 64, $instances instances per patch, median of $repeats runs"
  for base in none-fx none-inst; do write_patch "$work/t-$base.pd" "$base" 0 64 "$seconds"; done
  for c in "${cases[@]}"; do write_patch "$work/t-$c.pd" "$c" "$instances" 64 "$seconds"; done
  for ((round = 0; round < repeats; round++)); do
    for base in none-fx none-inst; do timed_round "$base" "$work/t-$base.pd" "$seconds"; done
    for c in "${cases[@]}"; do timed_round "$c" "$work/t-$c.pd" "$seconds"; done
  done
  declare -A pct
  printf '\n| object | outputs | CPU per instance (%% of one core) | per output channel | vs peer (per channel) |\n'
  printf '|---|---|---|---|---|\n'
  for c in "${cases[@]}"; do
    pct[$c]="$(share "$(median_of "$c")" "$(median_of "none-$(family_of "$c")")" "$instances" "$seconds")"
  done
  for c in "${cases[@]}"; do
    outs="$(outputs_of "$c")"
    per_ch="$(awk -v p="${pct[$c]}" -v o="$outs" 'BEGIN { printf "%.4f", p / o }')"
    versus=""
    for p in $(peer_of "$c"); do
      [ -n "${pct[$p]:-}" ] || continue
      p_ch="$(awk -v p="${pct[$p]}" -v o="$(outputs_of "$p")" 'BEGIN { print p / o }')"
      if [ "$(outputs_of "$c")" = "$(outputs_of "$p")" ] || [ "$c" = aulette ] || [ "$c" = piano ]; then
        versus+="$p: $(ratio "${pct[$c]}" "${pct[$p]}") "
      else
        versus+="$p: $(ratio "$per_ch" "$p_ch") (whole object $(ratio "${pct[$c]}" "${pct[$p]}")) "
      fi
    done
    printf '| %s | %s | %s | %s | %s|\n' "$c" "$outs" "${pct[$c]}" "$per_ch" "$versus"
  done
fi

# --------------------------------------------------------------- callgrind
declare -A cg_total cg_perform cg_compute
callgrind_case() {  # key case count block
  local key="$1" name="$2" count="$3" block="$4"
  write_patch "$work/cg-$key.pd" "$name" "$count" "$block" "$cg_seconds"
  read -r cg_total[$key] cg_perform[$key] cg_compute[$key] <<<"$(callgrind_counts "$work/cg-$key.pd")"
}
frames="$(awk -v s="$cg_seconds" -v r="$rate" 'BEGIN { printf "%d", s * r }')"

if [ "$do_callgrind" = 1 ]; then
  echo
  echo "## Instructions per sample frame (callgrind, inside Pd's DSP tick, $cg_seconds s of audio, block 64)"
  for base in none-fx none-inst; do callgrind_case "$base-64" "$base" 0 64; done
  for c in "${cases[@]}"; do callgrind_case "$c-64" "$c" 1 64; done
  printf '\n| object | per frame (whole object in Pd) | orvex_perform | engine compute | per output channel | vs peer |\n'
  printf '|---|---|---|---|---|---|\n'
  declare -A ipf
  for c in "${cases[@]}"; do
    ipf[$c]="$(per_frame "${cg_total[$c-64]}" "${cg_total[none-$(family_of "$c")-64]}" 1 "$frames")"
  done
  for c in "${cases[@]}"; do
    outs="$(outputs_of "$c")"
    perform="-"; comp="-"
    if [ "${cg_perform[$c-64]}" != 0 ]; then
      perform="$(per_frame "${cg_perform[$c-64]}" 0 1 "$frames")"
      comp="$(per_frame "${cg_compute[$c-64]}" 0 1 "$frames")"
    fi
    per_ch="$(awk -v p="${ipf[$c]}" -v o="$outs" 'BEGIN { printf "%.1f", p / o }')"
    versus=""
    for p in $(peer_of "$c"); do
      [ -n "${ipf[$p]:-}" ] || continue
      versus+="$p: $(ratio "${ipf[$c]}" "${ipf[$p]}") "
    done
    printf '| %s | %s | %s | %s | %s | %s|\n' "$c" "${ipf[$c]}" "$perform" "$comp" "$per_ch" "$versus"
  done
  printf '\nRoutines each object adds, instructions per sample frame (own cost, largest first):\n\n'
  for c in "${cases[@]}"; do
    printf -- '- %s: %s\n' "$c" "$(routines_of "$c-64" "none-$(family_of "$c")-64" "$frames")"
  done
fi

# ------------------------------------------------------------------ growth
if [ "$do_growth" = 1 ]; then
  echo
  if [ "$do_callgrind" = 1 ]; then
    echo "## Block 1 against block 64 (callgrind, instructions per sample frame)"
    for base in none-fx none-inst; do
      [ -n "${cg_total[$base-64]:-}" ] || callgrind_case "$base-64" "$base" 0 64
      callgrind_case "$base-1" "$base" 0 1
    done
    printf '\n| object | block 64 | block 1 | block 1 / block 64 | orvex_perform 64 / 1 | ratio | engine compute 64 / 1 | ratio |\n'
    printf '|---|---|---|---|---|---|---|---|\n'
    for c in "${cases[@]}"; do
      [ -n "${cg_total[$c-64]:-}" ] || callgrind_case "$c-64" "$c" 1 64
      callgrind_case "$c-1" "$c" 1 1
      base="none-$(family_of "$c")"
      a="$(per_frame "${cg_total[$c-64]}" "${cg_total[$base-64]}" 1 "$frames")"
      b="$(per_frame "${cg_total[$c-1]}" "${cg_total[$base-1]}" 1 "$frames")"
      perf="- | -"; comp="- | -"
      if [ "${cg_perform[$c-64]}" != 0 ]; then
        pa="$(per_frame "${cg_perform[$c-64]}" 0 1 "$frames")"
        pb="$(per_frame "${cg_perform[$c-1]}" 0 1 "$frames")"
        ca="$(per_frame "${cg_compute[$c-64]}" 0 1 "$frames")"
        cb="$(per_frame "${cg_compute[$c-1]}" 0 1 "$frames")"
        perf="$pa / $pb | $(ratio "$pb" "$pa")"
        comp="$ca / $cb | $(ratio "$cb" "$ca")"
      fi
      printf '| %s | %s | %s | %s | %s | %s |\n' "$c" "$a" "$b" "$(ratio "$b" "$a")" "$perf" "$comp"
    done
  else
    echo "## Block 1 against block 64 (CPU time, median of $repeats runs of $seconds s, $instances instances)"
    for base in none-fx none-inst; do
      for blk in 64 1; do write_patch "$work/b-$base-$blk.pd" "$base" 0 "$blk" "$seconds"; done
    done
    for c in "${cases[@]}"; do
      for blk in 64 1; do write_patch "$work/b-$c-$blk.pd" "$c" "$instances" "$blk" "$seconds"; done
    done
    for ((round = 0; round < repeats; round++)); do
      for f in "$work"/b-*.pd; do k="$(basename "$f" .pd)"; timed_round "$k" "$f" "$seconds"; done
    done
    printf '\n| object | block 64 (%% core) | block 1 (%% core) | block 1 / block 64 |\n|---|---|---|---|\n'
    for c in "${cases[@]}"; do
      base="none-$(family_of "$c")"
      a="$(share "$(median_of "b-$c-64")" "$(median_of "b-$base-64")" "$instances" "$seconds")"
      b="$(share "$(median_of "b-$c-1")" "$(median_of "b-$base-1")" "$instances" "$seconds")"
      printf '| %s | %s | %s | %s |\n' "$c" "$a" "$b" "$(ratio "$b" "$a")"
    done
  fi

  echo
  echo "## Instances in one patch (CPU time per instance, median of $repeats runs of $seconds s, block 64)"
  counts="1 10 100"
  [ "$smoke" = 1 ] && counts="1 3"
  for base in none-fx none-inst; do write_patch "$work/n-$base.pd" "$base" 0 64 "$seconds"; done
  for c in "${cases[@]}"; do
    for n in $counts; do write_patch "$work/n-$c-$n.pd" "$c" "$n" 64 "$seconds"; done
  done
  for ((round = 0; round < repeats; round++)); do
    for f in "$work"/n-*.pd; do k="$(basename "$f" .pd)"; timed_round "$k" "$f" "$seconds"; done
  done
  printf '\n| object |'; for n in $counts; do printf ' %s (%% core each) |' "$n"; done
  printf '\n|---|'; for n in $counts; do printf -- '---|'; done; printf '\n'
  for c in "${cases[@]}"; do
    printf '| %s |' "$c"
    for n in $counts; do
      printf ' %s |' "$(share "$(median_of "n-$c-$n")" "$(median_of "n-none-$(family_of "$c")")" "$n" "$seconds")"
    done
    printf '\n'
  done

  echo
  made=500
  kept=100
  run_secs=25
  if [ "$smoke" = 1 ]; then made=3; kept=3; run_secs=0.1; fi
  echo "## Creation: $made objects made at load without audio (CPU time, median of $repeats runs);"
  echo "## memory of $kept objects right after creation and after $run_secs s of audio (peak RSS)"
  # Peak memory of one run, in KiB.
  peak_memory() {
    /usr/bin/time -f '%M' -o "$1.time" timeout 600 "${pd_cmd[@]}" "${pd_args[@]}" -open "$1" >"$1.log" 2>&1
    cat "$1.time"
  }
  for base in none-fx none-inst; do
    write_patch "$work/c-$base.pd" "$base" 0 64 0 0
    write_patch "$work/m-$base.pd" "$base" 0 64 0 0
    write_patch "$work/r-$base.pd" "$base" 0 64 "$run_secs"
  done
  for c in "${cases[@]}"; do
    write_patch "$work/c-$c.pd" "$c" "$made" 64 0 0
    write_patch "$work/m-$c.pd" "$c" "$kept" 64 0 0
    write_patch "$work/r-$c.pd" "$c" "$kept" 64 "$run_secs"
  done
  for ((round = 0; round < repeats; round++)); do
    for f in "$work"/c-*.pd; do k="$(basename "$f" .pd)"; timed_round "$k" "$f" 1; done
  done
  printf '\n| object | creation (ms each) | memory after creation (KiB each) | memory after %s s of audio (KiB each) |\n|---|---|---|---|\n' "$run_secs"
  for c in "${cases[@]}"; do
    base="none-$(family_of "$c")"
    per_made="$(awk -v a="$(median_of "c-$c")" -v b="$(median_of "c-$base")" -v n="$made" \
      'BEGIN { printf "%.3f", (a - b) / n * 1000 }')"
    created="$(( $(peak_memory "$work/m-$c.pd") - $(peak_memory "$work/m-$base.pd") ))"
    running="$(( $(peak_memory "$work/r-$c.pd") - $(peak_memory "$work/r-$base.pd") ))"
    printf '| %s | %s | %s | %s |\n' "$c" "$per_made" \
      "$(awk -v k="$created" -v n="$kept" 'BEGIN { printf "%.0f", k / n }')" \
      "$(awk -v k="$running" -v n="$kept" 'BEGIN { printf "%.0f", k / n }')"
  done
fi

# ------------------------------------------------- worst block of each event
# The probe (preloaded into Pd) logs, for every perform call, its object and
# the event the score has just announced; callgrind collects only inside
# orvex_perform and dumps after each call, so that the n-th dump is the n-th
# logged call. Dispatch of system calls stays off: valgrind runs them itself.
worst_events="$root/tests/pd/realtime/realtime-events.pd"
worst_probe="$build/tests/pd/realtime/probe/orvex_probe$plugin_ending"

# "object event instructions", one line per perform call.
worst_calls() {
  local log="$work/worst.log" out="$work/worst.cg" name dumps=()
  # --dump-after takes the routine's exact (demangled) name, as nm shows it.
  while IFS= read -r name; do dumps+=("--dump-after=$name"); done < <(
    nm -C --defined-only "$plugins"/*~"$plugin_ending" | sed -n 's/^[0-9a-f]* [tT] \(.*orvex_perform(.*\)$/\1/p' | sort -u)
  [ ${#dumps[@]} -gt 0 ] || { echo "bench-pd: no orvex_perform in $plugins" >&2; exit 1; }
  ORVEX_PROBE_WRAP="$plugins" ORVEX_PROBE_LOG="$log" ORVEX_PROBE_SYSCALLS=0 LD_PRELOAD="$worst_probe" \
    timeout 3600 valgrind --tool=callgrind --toggle-collect='*orvex_perform*' \
    "${dumps[@]}" --combine-dumps=yes --dump-instr=no \
    --callgrind-out-file="$out" "${pd_cmd[@]}" "${pd_args[@]}" -lib "${worst_probe%"$plugin_ending"}" \
    -open "$worst_events" >"$work/worst.out" 2>&1 || {
    echo "bench-pd: callgrind run of $worst_events failed:" >&2; tail -5 "$work/worst.out" >&2; exit 1; }
  awk 'FNR == NR { if ($1 == "totals:") cost[++parts] = $2; next }
       $1 == "instance" { name[$2] = $3 }
       $1 == "phase" { phase[$2] = $3 }
       $1 == "call" { print name[$2], phase[$3], cost[++calls] }
       END { if (calls == 0 || calls > parts) exit 1 }' "$out" "$log" || {
    echo "bench-pd: the probe's log and callgrind's dumps do not match" >&2; exit 1; }
}

# Whether an event does anything to the object ("-" in the table otherwise).
worst_applies() {  # object event
  case "$2" in
    note-on) [[ "$1" == aulette~ || "$1" == piano~ ]] ;;
    delay|feedback) [ "$1" = lentra~ ] ;;
    *) true ;;
  esac
}

if [ "$do_worst" = 1 ]; then
  [ -f "$worst_probe" ] || { echo "bench-pd: $worst_probe missing (build the tests)" >&2; exit 1; }
  worst_calls >"$work/worst.calls"
  events="start note-on controls fade delay clear bad-repeat feedback out-of-range restart"
  echo
  echo "## Worst block of each event, as a multiple of the object's steady block (callgrind, block 64)"
  echo "## steady block: median instructions of orvex_perform over 300 blocks of steady audio (noise fed, a note held)"
  printf '\n| object | steady block (instructions) | first blocks | note-on | every control every block | active fade | delay change | guard clear | repeated bad block | feedback 1000 %% | out-of-range values | DSP restart | worst |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
  for object in lentra~ halvo~ aulette~ piano~; do
    steady="$(awk -v o="$object" '$1 == o && $2 == "steady" { print $3 }' "$work/worst.calls" | sort -n |
      awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
    [ -n "$steady" ] || continue
    row="| $object | $steady |"
    largest=0
    for event in $events; do
      if ! worst_applies "$object" "$event"; then row+=" - |"; continue; fi
      multiple="$(awk -v o="$object" -v e="$event" -v s="$steady" \
        '$1 == o && $2 == e && $3 > w { w = $3 } END { printf "%.2f", w / s }' "$work/worst.calls")"
      row+=" $multiple |"
      largest="$(awk -v a="$largest" -v b="$multiple" 'BEGIN { print (b > a) ? b : a }')"
    done
    echo "$row $largest |"
  done
fi

# -------------------------------------------------------- ARM, under qemu
# Each flavour runs Debian's Pd for its architecture (a sysroot made by
# tools/arm/make-sysroot.sh) under the dynamic qemu, which loads the counting
# plug-in. A case's cost per frame is the growth of the guest's instruction
# count from a run of S seconds to one of 5 S, less the same growth of the
# source alone, over the frames between them.
declare -A arm_qemu arm_cpu arm_sysroot arm_dir arm_nm arm_total arm_own
arm_setup() {  # flavour[:build-dir]
  local flavour="${1%%:*}" dir="${1#*:}" arch triplet
  # armhf-neon is the armhf package on a core with NEON, which it takes by itself.
  [ "$dir" != "$1" ] || dir="$root/build-${flavour%-neon}"
  case "$flavour" in
    armhf) arch=armhf; triplet=arm-linux-gnueabihf; arm_qemu[$flavour]=qemu-arm
           arm_cpu[$flavour]="cortex-a15,neon=off" ;;
    armhf-neon) arch=armhf; triplet=arm-linux-gnueabihf; arm_qemu[$flavour]=qemu-arm
                arm_cpu[$flavour]=cortex-a15 ;;
    arm64) arch=arm64; triplet=aarch64-linux-gnu; arm_qemu[$flavour]=qemu-aarch64
           arm_cpu[$flavour]=cortex-a72 ;;
    *) echo "bench-pd: unknown ARM flavour $flavour (armhf, armhf-neon or arm64)" >&2; exit 2 ;;
  esac
  command -v "${arm_qemu[$flavour]}" >/dev/null ||
    { echo "bench-pd: ${arm_qemu[$flavour]} not found (Debian package qemu-user)" >&2; exit 1; }
  for name in lentra halvo aulette piano; do
    [ -f "$dir/pd/$name~.pd_linux" ] || {
      echo "bench-pd: $dir/pd/$name~.pd_linux missing; build it with" >&2
      echo "  cmake -S $root -B $dir -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$arch.cmake && ninja -C $dir" >&2
      exit 1; }
  done
  arm_dir[$flavour]="$(cd "$dir" && pwd)/pd"
  arm_sysroot[$flavour]="$root/build-$arch/sysroot"
  "$root/tools/arm/make-sysroot.sh" --arch "$arch" "${arm_sysroot[$flavour]}" >/dev/null
  arm_nm[$flavour]=nm
  command -v "$triplet-nm" >/dev/null && arm_nm[$flavour]="$triplet-nm"
  return 0
}

# Runs one patch in the ARM Pd with the counter: FILE.counts gets its report.
arm_run() {  # flavour file [qemu options...]
  local flavour="$1" file="$2"; shift 2
  local sysroot="${arm_sysroot[$flavour]}"
  timeout 1200 "${arm_qemu[$flavour]}" -cpu "${arm_cpu[$flavour]}" "$@" -L "$sysroot" \
    -plugin "$work/insn-count.so,out=$file.counts,detail=.pd_linux" \
    "$sysroot/usr/lib/puredata/bin/pd" -noprefs -nogui -batch -nosound -nrt -stderr -r "$rate" \
    -path "${arm_dir[$flavour]}" -open "$file" >"$file.log" 2>&1 || {
    echo "bench-pd: ARM run of $file failed:" >&2; tail -5 "$file.log" >&2; : >"$file.failed"; return 1; }
  if grep -q "couldn't create\|wrong ELF class" "$file.log"; then
    echo "bench-pd: $file: an object could not be created:" >&2; cat "$file.log" >&2
    : >"$file.failed"; return 1
  fi
}

# Instructions in the guest's files of a counts report: the whole program,
# and the .pd_linux plug-ins (the measured object's own code).
arm_counts_of() {
  awk '$1 == "total" { t = $2 } $1 == "file" && $3 ~ /\.pd_linux$/ { p += $2 }
       END { printf "%s %d\n", t, p }' "$1.counts"
}

# Every (case, block, length) run of one flavour, as many at once as there
# are cores: counting does not depend on the machine's load.
arm_measure() {  # flavour
  local flavour="$1" c block len secs key running=0 jobs
  jobs="$(nproc)"
  local pids=()
  for block in 64 1; do
    for c in none-fx none-inst "${cases[@]}"; do
      local count=1
      [ "${c#none-}" = "$c" ] || count=0
      for len in 1 5; do
        secs="$(awk -v s="$arm_seconds" -v l="$len" 'BEGIN { print s * l }')"
        key="arm-$flavour-$c-$block-$len"
        write_patch "$work/$key.pd" "$c" "$count" "$block" "$secs"
        arm_run "$flavour" "$work/$key.pd" &
        pids+=($!)
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then wait -n || exit 1; running=$((running - 1)); fi
      done
    done
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for block in 64 1; do
    for c in none-fx none-inst "${cases[@]}"; do
      for len in 1 5; do
        key="arm-$flavour-$c-$block-$len"
        [ -s "$work/$key.pd.counts" ] && [ ! -e "$work/$key.pd.failed" ] ||
          { echo "bench-pd: no count for $key" >&2; exit 1; }
        read -r arm_total[$key] arm_own[$key] <<<"$(arm_counts_of "$work/$key.pd")"
      done
    done
  done
}

# Per frame between the two lengths: `arm_per_frame ARRAY flavour case block`,
# less the source alone for the whole count.
arm_frames="$(awk -v s="$arm_seconds" -v r="$rate" 'BEGIN { printf "%d", 4 * s * r }')"
arm_growth() {  # array-name key-prefix
  local -n counts="$1"
  awk -v a="${counts[$2-1]}" -v b="${counts[$2-5]}" 'BEGIN { printf "%.0f", b - a }'
}
arm_ipf() {  # flavour case block
  local base="arm-$1-none-$(family_of "$2")-$3"
  awk -v c="$(arm_growth arm_total "arm-$1-$2-$3")" -v b="$(arm_growth arm_total "$base")" \
    -v f="$arm_frames" 'BEGIN { printf "%.1f", (c - b) / f }'
}
arm_own_ipf() {  # flavour case block
  awk -v c="$(arm_growth arm_own "arm-$1-$2-$3")" -v f="$arm_frames" 'BEGIN { printf "%.1f", c / f }'
}

# The routines of the plug-in files a case runs, "name per-frame" for the
# largest few: each block of a counts report is charged to the function that
# holds its address (Thumb symbols carry bit 0, which is dropped); code
# outside every function (the PLT) shows as "(no symbol)", and a file
# without symbols (Debian strips its peers) under its own name.
arm_routines_of() {  # flavour case block
  local flavour="$1" file="$work/arm-$1-$2-$3" len plugin
  for len in 1 5; do
    for plugin in $(awk '$1 == "block" { print $4 }' "$file-$len.pd.counts" | sort -u); do
      {
        # "address order name": a function's end (order 0) sorts before the
        # next one's start (1), and both before the blocks (2) there.
        "${arm_nm[$flavour]}" -S -C -t d --defined-only "$plugin" 2>/dev/null |
          awk 'NF >= 4 && $3 ~ /^[tTwW]$/ { a = $1 - $1 % 2; n = $2; $1 = $2 = $3 = ""
                                            sub(/^ +/, ""); print a, 1, $0; print a + n, 0, "(no symbol)" }
               END { if (NR > 0) print 0, 0, "(no symbol)" }'
        awk -v p="$plugin" '$1 == "block" && $4 == p { print $2, 2, $3 }' "$file-$len.pd.counts"
      } | sort -n -k1,1 -k2,2 |
        awk -v len="$len" -v whole="$(basename "$plugin")" 'BEGIN { name = whole }
          $2 < 2 { $1 = $2 = ""; sub(/^ +/, ""); name = $0; next }
          { sum[name] += $3 } END { for (n in sum) print len, sum[n], n }'
    done
  done | awk -v f="$arm_frames" '{ len = $1; count = $2; $1 = $2 = ""; sub(/^ +/, "")
                                   gsub(/, /, ","); gsub(/ /, "_")
                                   if (len == 5) g[$0] += count; else g[$0] -= count }
                                 END { for (n in g) if (g[n] / f >= 0.5) printf "%.1f %s\n", g[n] / f, n }' |
    sort -rn | head -6 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'
}

# The guest files a case adds to its source alone, "file per-frame" for the
# largest few (Debian's pd, its libraries, the plug-ins).
arm_files_of() {  # flavour case block
  local base="$work/arm-$1-none-$(family_of "$2")-$3" file="$work/arm-$1-$2-$3"
  awk -v f="$arm_frames" '
    $1 == "file" { n = split($3, part, "/"); g[part[n]] += sign[FILENAME] * $2 }
    FNR == 1 { sign[FILENAME] = (FILENAME ~ /-5\.pd\.counts$/ ? 1 : -1) * (FILENAME ~ /-none-(fx|inst)-/ ? -1 : 1) }
    END { for (n in g) if (g[n] / f >= 0.5) printf "%.1f %s\n", g[n] / f, n }' \
    "$file-5.pd.counts" "$file-1.pd.counts" "$base-5.pd.counts" "$base-1.pd.counts" |
    sort -rn | head -4 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'
}

arm_report() {  # flavour
  local flavour="$1" c p outs a b versus
  local sysroot="${arm_sysroot[$flavour]}"
  echo
  echo "## ${flavour}: guest instructions per sample frame in Debian's ${flavour%-neon} Pd" \
    "$(sed -n 's/^puredata-core //p' "$sysroot/.orvex-sysroot-packages")" \
    "(${arm_qemu[$flavour]} -cpu ${arm_cpu[$flavour]}, plug-ins from ${arm_dir[$flavour]})"
  echo "## counted per translated block; runs of $arm_seconds s and 5 times that, less the source alone"
  printf '\n| object | block 64 | in .pd_linux code | per output channel | vs peer | block 1 | block 1 / block 64 |\n'
  printf '|---|---|---|---|---|---|---|\n'
  for c in "${cases[@]}"; do
    outs="$(outputs_of "$c")"
    a="$(arm_ipf "$flavour" "$c" 64)"
    b="$(arm_ipf "$flavour" "$c" 1)"
    versus=""
    for p in $(peer_of "$c"); do
      selected "$p" || continue
      versus+="$p: $(ratio "$a" "$(arm_ipf "$flavour" "$p" 64)") "
    done
    printf '| %s | %s | %s | %s | %s| %s | %s |\n' "$c" "$a" "$(arm_own_ipf "$flavour" "$c" 64)" \
      "$(awk -v p="$a" -v o="$outs" 'BEGIN { printf "%.1f", p / o }')" "$versus" "$b" "$(ratio "$b" "$a")"
  done
  printf '\nWhere each object runs, instructions per sample frame at block 64 (largest first):\n'
  printf 'guest files (pd is Debian'"'"'s stripped binary), then the routines of plug-in files\n\n'
  for c in "${cases[@]}"; do
    printf -- '- %s: %s; %s\n' "$c" "$(arm_files_of "$flavour" "$c" 64)" "$(arm_routines_of "$flavour" "$c" 64)"
  done
}

# The count must not depend on how qemu cuts the code into blocks: one case
# counted again one instruction per block.
arm_check_exact() {  # flavour
  local flavour="$1" file="$work/arm-exact-$1.pd" plain single
  write_patch "$file" lentra 1 64 "$arm_seconds"
  arm_run "$flavour" "$file"
  plain="$(awk '$1 == "total" { print $2 }' "$file.counts")"
  arm_run "$flavour" "$file" -singlestep
  single="$(awk '$1 == "total" { print $2 }' "$file.counts")"
  if [ "$plain" != "$single" ]; then
    echo "bench-pd: $flavour count is not exact: $plain by blocks, $single one instruction at a time" >&2
    exit 1
  fi
  echo "# $flavour: exact, $plain instructions counted by blocks and one instruction at a time"
}

if [ -n "$arm_flavours" ]; then
  cc -O2 -Wall -Wextra -shared -fPIC -o "$work/insn-count.so" "$root/tools/arm/insn-count.c"
  flavours=()
  IFS=',' read -r -a requested <<<"$arm_flavours"
  for request in "${requested[@]}"; do arm_setup "$request"; flavours+=("${request%%:*}"); done
  for flavour in "${flavours[@]}"; do
    [ "$arm_exact" = 0 ] || arm_check_exact "$flavour"
    arm_measure "$flavour"
    arm_report "$flavour"
  done

  echo
  echo "## Side by side: instructions per sample frame at block 64 (ratio to the peer), block 1 / block 64"
  printf '\n| object |'; for flavour in "${flavours[@]}"; do printf ' %s |' "$flavour"; done
  [ "$do_callgrind" = 1 ] && printf ' x86-64 (callgrind) |'
  printf '\n|---|'; for flavour in "${flavours[@]}"; do printf -- '---|'; done
  [ "$do_callgrind" = 1 ] && printf -- '---|'
  printf '\n'
  for c in "${cases[@]}"; do
    printf '| %s |' "$c"
    for flavour in "${flavours[@]}"; do
      a="$(arm_ipf "$flavour" "$c" 64)"
      cell="$a"
      for p in $(peer_of "$c"); do
        selected "$p" && cell+=" ($p $(ratio "$a" "$(arm_ipf "$flavour" "$p" 64)"))"
      done
      printf ' %s; %s× |' "$cell" "$(ratio "$(arm_ipf "$flavour" "$c" 1)" "$a")"
    done
    if [ "$do_callgrind" = 1 ]; then
      a="${ipf[$c]}"; cell="$a"
      for p in $(peer_of "$c"); do
        [ -n "${ipf[$p]:-}" ] && cell+=" ($p $(ratio "$a" "${ipf[$p]}"))"
      done
      if [ -n "${cg_total[$c-1]:-}" ]; then
        b="$(per_frame "${cg_total[$c-1]}" "${cg_total[none-$(family_of "$c")-1]}" 1 "$frames")"
        cell+="; $(ratio "$b" "$a")×"
      fi
      printf ' %s |' "$cell"
    fi
    printf '\n'
  done
fi
