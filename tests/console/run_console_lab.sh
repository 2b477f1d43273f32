#!/usr/bin/env bash
# Network lab for the console's broadcast buttons ("Scan Network", "Change Add").
#
#   run_console_lab.sh TEST_PROGRAM SIMULATOR
#
# Builds a private network of two network namespaces joined by a veth pair: LAB_ID-pc
# (10.213.58.1/24, default route on it, so 255.255.255.255 goes out there) runs the
# test program; LAB_ID-m1 (10.213.58.11/24) runs one simulated module that answers
# broadcasts. Nothing reaches the machine's own interfaces. Everything is removed on
# exit, also after a failure or a signal; what a killed earlier run left is removed at
# the start. All waits end within LAB_SECONDS, which the CTest TIMEOUT of
# console_network_lab (CMakeLists.txt) exceeds with margin.
# Exit status: the tests' status; 77 when the lab cannot be built here (not root, no
# "ip netns"), except under CI, where that is a failure.
set -u

readonly SUBNET=10.213.58
readonly MODULE_ADDRESS=$SUBNET.11
readonly MODULE_MAC=02:42:d5:3a:00:01
readonly LAB_SECONDS=180

[ $# -eq 2 ] || { echo "usage: $0 TEST_PROGRAM SIMULATOR" >&2; exit 2; }
test_program=$1
simulator=$2

LAB_NAME="console lab"
# shellcheck source=../network/lab_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../network/lab_common.sh"
lab_start brvxc $LAB_SECONDS
readonly PC="$LAB_ID-pc"
readonly MODULE="$LAB_ID-m1"

ip netns add "$PC" || cannot_run "ip netns add failed"
namespaces+=("$PC")
ip netns add "$MODULE" || { echo "console lab: cannot add $MODULE" >&2; exit 1; }
namespaces+=("$MODULE")
{
  ip -n "$PC" link set lo up &&
    ip -n "$MODULE" link set lo up &&
    ip -n "$PC" link add lab0 type veth peer name eth0 netns "$MODULE" &&
    ip -n "$PC" addr add "$SUBNET.1/24" dev lab0 &&
    ip -n "$PC" link set lab0 up &&
    ip -n "$PC" route add default dev lab0 &&
    ip -n "$MODULE" addr add "$MODULE_ADDRESS/24" dev eth0 &&
    ip -n "$MODULE" link set eth0 up &&
    # The ping check may use the unprivileged ping socket as well as the raw one.
    ip netns exec "$PC" sh -c 'echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range'
} || { echo "console lab: cannot set up the namespaces" >&2; exit 1; }

log="$workdir/module.log"
: >"$log"  # before the first look: the redirect below happens in the background
ip netns exec "$MODULE" "$simulator" --address "$MODULE_ADDRESS" --broadcast \
  --mac "$MODULE_MAC" --rebind-timeout 1000 >"$log" 2>&1 &
sim_pid=$!
sim_pids+=("$sim_pid")
ready=0
limit=$(lab_limit 20) || limit=0
for ((i = 0, ready_by = SECONDS + limit; i < 1000 && SECONDS < ready_by; i++)); do
  grep -q "^ready $MODULE_ADDRESS\$" "$log" && { ready=1; break; }
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ $ready -ne 1 ]; then
  echo "console lab: the module did not become ready:" >&2
  cat "$log" >&2
  exit 1
fi

limit=$(lab_limit 100) || { echo "console lab: no time left for the tests" >&2; exit 1; }
BRIVEX_CONSOLE_LAB="$LAB_ID" BRIVEX_CONSOLE_LAB_MODULE="$MODULE_ADDRESS" \
  BRIVEX_CONSOLE_LAB_MAC="$MODULE_MAC" BRIVEX_CONSOLE_LAB_FREE="$SUBNET.200" \
  QT_QPA_PLATFORM=offscreen \
  ip netns exec "$PC" timeout --kill-after=5 "$limit" "$test_program" &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=""
if [ $status -ne 0 ]; then
  echo "--- module log"
  cat "$log"
fi
exit $status
