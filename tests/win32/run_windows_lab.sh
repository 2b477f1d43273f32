#!/usr/bin/env bash
# The Windows DLL in a private network of network namespaces: a scan, an address change
# and a read at the new address, from a Windows host program under Wine.
#
#   run_windows_lab.sh LAB_HOST.exe SIMULATOR WINE_RUN
#
# Wine's sockets belong to its wineserver, so the lab has a Wine prefix of its own, in its
# work directory, whose wineserver starts inside the lab's PC namespace; WINE_RUN
# (scripts/wine-run) tells which kind of prefix (32- or 64-bit) and which loader the host
# program needs. Layout: LAB_ID-pc
# holds the bridge (10.213.48.1/24, default route, so 255.255.255.255 goes out on it);
# module k lives in LAB_ID-mNN at 10.213.48.(10+k), MAC 02:42:d5:30:00:k. Everything the
# lab made (namespaces, processes in them, the prefix and its wineserver) is removed on
# exit. Exit status 77 when the lab cannot be built here (not root), except under CI.
set -u -o pipefail

readonly SUBNET=10.213.48
readonly LAB_SECONDS=200
readonly MODULES=2
readonly MOVED_TO=$SUBNET.111

[ $# -eq 3 ] || { echo "usage: $0 LAB_HOST.exe SIMULATOR WINE_RUN" >&2; exit 2; }
test_program=$1
simulator=$2
wine_run=$3
wine=$("$wine_run" --loader "$test_program")
wineserver=/usr/lib/wine/wineserver

LAB_NAME="Windows network lab"
# shellcheck source=../network/lab_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../network/lab_common.sh"
[ -x "$wine" ] || cannot_run "$wine is not installed"
lab_start brvxw $LAB_SECONDS
readonly PC="$LAB_ID-pc"

WINEARCH=$("$wine_run" --arch "$test_program")
export WINEPREFIX="$workdir/wineprefix" WINEARCH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
  # Only this lab's prefix's server; the namespaces' removal takes whatever is left in them.
  [ -d "$WINEPREFIX" ] && timeout 20 "$wineserver" -k 2>/dev/null
}
trap 'stop_wine; lab_cleanup' EXIT

ip netns add "$PC" || cannot_run "ip netns add failed"
namespaces+=("$PC")
ip -n "$PC" link set lo up &&
  ip -n "$PC" link add brlab type bridge &&
  ip -n "$PC" addr add "$SUBNET.1/24" dev brlab &&
  ip -n "$PC" link set brlab up &&
  ip -n "$PC" route add default dev brlab &&
  ip netns exec "$PC" sh -c 'echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range' ||
  { echo "$LAB_NAME: cannot set up $PC" >&2; exit 1; }

for k in $(seq 1 $MODULES); do
  name=$(printf 'm%02d' "$k")
  ns="$LAB_ID-$name"
  address="$SUBNET.$((10 + k))"
  ip netns add "$ns" || exit 1
  namespaces+=("$ns")
  ip -n "$ns" link set lo up &&
    ip -n "$PC" link add "$name" type veth peer name eth0 netns "$ns" &&
    ip -n "$PC" link set "$name" master brlab &&
    ip -n "$PC" link set "$name" up &&
    ip -n "$ns" addr add "$address/24" dev eth0 &&
    ip -n "$ns" link set eth0 up || { echo "$LAB_NAME: cannot make module $k" >&2; exit 1; }
  log="$workdir/$name.log"
  : >"$log"
  ip netns exec "$ns" "$simulator" --address "$address" --broadcast \
    --mac "$(printf '02:42:d5:30:00:%02x' "$k")" --name "$(printf 'WIN-LAB-%02d' "$k")" \
    >"$log" 2>&1 &
  sim_pids+=($!)
  ready=0
  for ((i = 0; i < 400; i++)); do
    grep -q "^ready $address\$" "$log" && { ready=1; break; }
    sleep 0.05
  done
  [ $ready -eq 1 ] || { echo "$LAB_NAME: module $k did not start:" >&2; cat "$log" >&2; exit 1; }
done

# The prefix is made, and its wineserver started, inside the PC namespace.
limit=$(lab_limit 120) || exit 1
ip netns exec "$PC" timeout "$limit" "$wine" wineboot --init >/dev/null 2>&1 ||
  { echo "$LAB_NAME: cannot make the Wine prefix" >&2; exit 1; }

status=0
step() {  # description, then the host's arguments
  local what=$1 limit output result
  shift
  echo "=== $LAB_NAME: $what"
  limit=$(lab_limit 60) || { echo "no time left" >&2; status=1; return 1; }
  output=$(ip netns exec "$PC" timeout --kill-after=5 "$limit" "$wine" "$test_program" "$@" 2>&1 |
    tr -d '\r')
  result=$?
  echo "$output"
  last_output=$output
  [ "$result" -eq 0 ] || { echo "failed with status $result" >&2; status=1; return 1; }
}
expect() {  # line
  grep -qxF "$1" <<<"$last_output" || { echo "missing line: $1" >&2; status=1; }
}

step "scan" scan $MODULES &&
  expect "found $SUBNET.11 mac 01 name WIN-LAB-01" &&
  expect "found $SUBNET.12 mac 02 name WIN-LAB-02"
# The address change checks by ping that the new address is free, then broadcasts.
if step "address change" change 02:42:d5:30:00:02 $MOVED_TO 255.255.255.0; then
  # The module binds its new address once the lab has given it to the namespace.
  ip -n "$LAB_ID-m02" addr add "$MOVED_TO/24" dev eth0
  # It retries its bind every 100 ms: a few scans, until one finds it there.
  for attempt in 1 2 3 4 5; do
    step "scan after the change ($attempt)" scan $MODULES &&
      grep -qxF "found $MOVED_TO mac 02 name WIN-LAB-02" <<<"$last_output" && break
    [ "$attempt" -lt 5 ] && status=0  # only the last attempt counts
  done
  expect "found $MOVED_TO mac 02 name WIN-LAB-02"
  step "read at the new address" read $MOVED_TO &&
    expect "name WIN-LAB-02 address $MOVED_TO"
fi
if [ $status -ne 0 ]; then
  for log in "$workdir"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
fi
exit $status
