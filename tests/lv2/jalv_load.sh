#!/bin/bash
# Loads every plug-in of the bundle in jalv, headless, on a JACK server of
# its own (the dummy driver, no sound card), and requires each to come up
# and go down without an error:
#
#   jalv_load.sh LV2_PATH
set -euo pipefail
export LV2_PATH=$1
if ! command -v jackd >/dev/null || ! command -v jalv >/dev/null; then
    echo "jackd or jalv is missing: apt-get install jackd2 jalv" >&2
    exit 1
fi
server=orvex-lv2-$$
log=$(mktemp -d)
JACK_NO_AUDIO_RESERVATION=1 jackd -n "$server" -d dummy -r 48000 -p 256 >"$log/jackd.txt" 2>&1 &
jackd_pid=$!
trap 'kill "$jackd_pid" 2>/dev/null; wait "$jackd_pid" 2>/dev/null; rm -rf "$log"' EXIT
# Up before the first client, which would otherwise start a server of its own.
export JACK_NO_START_SERVER=1
JACK_DEFAULT_SERVER=$server jack_wait -w -t 20 >/dev/null
failed=0
for plugin in aulette piano halvo lentra; do
    # jalv runs until its console input ends, a second later.
    if ! (sleep 1) | JACK_DEFAULT_SERVER=$server timeout 20 jalv -n "$plugin" "urn:orvex:lv2:$plugin" \
        >"$log/$plugin.txt" 2>&1; then
        echo "jalv failed on $plugin:"; cat "$log/$plugin.txt"; failed=1; continue
    fi
    if ! grep -q "^Plugin: *urn:orvex:lv2:$plugin" "$log/$plugin.txt" ||
        grep -qi 'error\|fail' "$log/$plugin.txt"; then
        echo "jalv did not run $plugin cleanly:"; cat "$log/$plugin.txt"; failed=1; continue
    fi
    echo "jalv ran $plugin: $(grep -c ' = ' "$log/$plugin.txt") control ports"
done
exit $failed
