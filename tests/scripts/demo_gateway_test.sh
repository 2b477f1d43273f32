#!/usr/bin/env bash
# scripts/demo-gateway on the programs of this build: every mosquitto_pub and
# mosquitto_sub line it prints names the demo's own broker (host and port), so that it can
# be pasted into another shell while the demo runs, and the commands it shows worked
# (output 3 switched, input 3 followed).
#
#   demo_gateway_test.sh SOURCE_DIR BUILD_DIR
set -u
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
fail() {
  echo "FAIL: $1"
  echo "--- the demo printed:"
  echo "$out"
  exit 1
}

# The demo takes about 15 s; its own waits are bounded, this bounds the whole.
out=$(BRIVEX_SKIP_DEPS=1 BRIVEX_BUILD_DIR="$2" timeout 120 "$1/scripts/demo-gateway" 2>&1)
status=$?
[ $status -eq 0 ] || fail "the demo exited with $status"

port=$(sed -n 's/^mosquitto on 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' <<<"$out")
[ -n "$port" ] || fail "no 'mosquitto on 127.0.0.1:PORT' line"
mapfile -t lines < <(grep -E '^\$ mosquitto_(pub|sub) ' <<<"$out")
# Two subscriptions and a publish to watch, a publish and a subscription to check.
[ ${#lines[@]} -eq 5 ] || fail "${#lines[@]} mosquitto command lines, expected 5"
for line in "${lines[@]}"; do
  [[ $line == "\$ mosquitto_"@(pub|sub)" -h 127.0.0.1 -p $port "* ]] ||
    fail "without the broker's host and port ($port): $line"
done
grep -qx 'plant/press1/result {"id":null,"ok":true}' <<<"$out" || fail "the command had no result"
grep -qx 'plant/press1/di/3 ON' <<<"$out" || fail "input 3 did not follow output 3"
echo "all ${#lines[@]} command lines name 127.0.0.1:$port, and the commands worked"
