#!/bin/bash
# Checks that a plug-in's base code cannot run code of another flavour
# (core/code_flavour.hpp). The flavours' own functions have names of their own
# (their inline namespace), but an inline or template function declared
# outside it (the engine contract's, the standard library's) is compiled into
# every flavour under one name, and the linker keeps one copy for all of them:
# a NEON-compiled copy kept that way would stop the base code with an illegal
# instruction on a board without NEON.
#
#   tools/arm/check-flavour-code.sh OBJDUMP READELF FLAVOUR BASE_OBJECTS... -- FLAVOUR_OBJECTS...
#
# Every function an object of FLAVOUR defines for the linker (global or weak)
# outside FLAVOUR's namespace must be defined by the base object of the same
# file name with the same instructions, so that either copy is the base code.
# As a check on the comparison itself, some function of the flavour's own
# must compile differently from its base twin.
set -euo pipefail

objdump=$1 readelf=$2 flavour=$3
shift 3
# Object lists may also come as one argument separated by ";" (CMake's lists).
IFS=';'
read -r -a arguments <<<"$*"
unset IFS
set -- "${arguments[@]}"
declare -A base_of
while [[ $# -gt 0 && $1 != -- ]]; do
    base_of[$(basename "$1")]=$1
    shift
done
[[ ${1:-} == -- ]] || { echo "usage: $0 OBJDUMP READELF FLAVOUR BASE... -- FLAVOURED..." >&2; exit 2; }
shift

# Defined global and weak functions of an object, by mangled name.
linked_functions() {
    "$readelf" -sW "$1" | awk '$4 == "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { print $8 }'
}
# One function's instructions with their relocations, without addresses
# (objdump lists the relocations of the rest of the section with them).
instructions() {
    "$objdump" -d -r --no-show-raw-insn --disassemble="$2" "$1" |
        awk 'function after(a, b) { return length(a) != length(b) ? length(a) > length(b) : a > b }
             /^[0-9a-f]+ <.*>:$/ { inside = 1; next }
             !inside || /^Disassembly of section/ || /^$/ { next }
             /^\t\t\t *[0-9a-f]+: R_/ { split($1, at, ":"); if (!after(first, at[1]) && !after(at[1], last)) print; next }
             /^ *[0-9a-f]+:/ { split($1, at, ":"); if (first == "") first = at[1]; last = at[1]; print }' |
        sed -E 's/^\s*[0-9a-f]+:\s*//; s/[0-9a-f]+ <([^>+]*)(\+0x[0-9a-f]+)?>/<\1\2>/g; s/\.LC[0-9]+/.LC/g'
}
# The functions of the object that a function's instructions branch to, by name.
callees() {
    grep -oE '<[^>+]+(\+0x[0-9a-f]+)?>' <<<"$1" | sed -E 's/^<//; s/(\+0x[0-9a-f]+)?>$//' | sort -u |
        grep -vxF "$2" | grep -xF -f <("$readelf" -sW "$3" | awk '$4 == "FUNC" && $7 != "UND" { print $8 }') || true
}

# A name in the flavour's namespace, as mangled: the namespace (4neon) first,
# or right after orvex's.
flavoured="^_ZN(K)?(5orvex)?${#flavour}${flavour}"
shared=0 own_differs=0 failures=0
for object in "$@"; do
    name=$(basename "$object")
    base=${base_of[$name]:-}
    [[ -n $base ]] || { echo "no base object for $object" >&2; exit 2; }
    base_functions=$(linked_functions "$base")
    while read -r symbol; do
        [[ -n $symbol ]] || continue
        if [[ $symbol =~ $flavoured ]]; then
            twin=$(sed -E "s/${#flavour}${flavour}/7generic/" <<<"$symbol")
            if grep -qxF "$twin" <<<"$base_functions" &&
                [[ "$(instructions "$object" "$symbol")" != "$(instructions "$base" "$twin")" ]]; then
                own_differs=1
            fi
            continue
        fi
        if ! grep -qxF "$symbol" <<<"$base_functions"; then
            echo "FAIL: $name ($flavour) defines $(c++filt "$symbol"), which the base code does not"
            failures=$((failures + 1))
            continue
        fi
        # The function and the object's own functions it calls (local
        # clones, say), which come with whichever copy the linker keeps.
        pending=("$symbol")
        declare -A seen=()
        while ((${#pending[@]} > 0)); do
            current=${pending[0]}
            pending=("${pending[@]:1}")
            [[ -z ${seen[$current]:-} && ! $current =~ $flavoured ]] || continue
            seen[$current]=1
            shared=$((shared + 1))
            mine=$(instructions "$object" "$current")
            if [[ "$mine" != "$(instructions "$base" "$current")" ]]; then
                echo "FAIL: $name: $(c++filt "$current") is compiled differently for $flavour:"
                diff <(instructions "$base" "$current") <(echo "$mine") | head -20
                failures=$((failures + 1))
            fi
            mapfile -t -O "${#pending[@]}" pending < <(callees "$mine" "$current" "$object")
        done
        unset seen
    done <<<"$(linked_functions "$object")"
done

if ((own_differs == 0)); then
    echo "FAIL: no function of the $flavour flavour differs from its base twin: the comparison sees nothing"
    failures=$((failures + 1))
fi
echo "$shared functions shared by name between the base code and $flavour, $failures failures"
((failures == 0))
