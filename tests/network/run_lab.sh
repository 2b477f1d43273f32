#!/usr/bin/env bash
# Network lab for the broadcast, ping and address-change tests.
#
#   run_lab.sh TEST_PROGRAM SIMULATOR      build the lab, run the tests in it, remove it
#   run_lab.sh --assign LAB_ID MODULE CIDR (used by the tests) add an address to a module
#   run_lab.sh --link LAB_ID MODULE drop|lossy|pass   (used by the tests) cut a module's link
#              (nftables in its namespace: all traffic, or one UDP datagram in ten each
#              way), or mend it
#   run_lab.sh --vanish LAB_ID MODULE      (used by the tests) the module's link and
#              namespace go away under its connections, without a word to them
#
# The lab is a private network made only of network namespaces: LAB_ID-pc holds the
# bridge "brlab" (10.213.47.1/24, default route, so an unbound 255.255.255.255 goes out
# on it alone), a second network's bridge "brmach" (10.213.48.1/24, no route beyond its
# own), and one veth per module; LAB_ID-mNN holds module NN's end "eth0" and its
# simulator.
# Layout (must agree with lab_plan.h): module k at 10.213.47.(10+k), MAC 02:42:d5:2f:00:k,
# name BRIVEX-LAB-NO-kk, model 2 for even k else 0, VERSION 0.2.0.k; modules 1-12 are
# ordinary, 13 answers every UDP request twice, 14 answers with a wrong checksum; module
# 21, on the second network at 10.213.48.21, is ordinary; 15 to 17 serve the link faults,
# started last (15 is cut and mended, 16 vanishes, 17 loses one UDP answer in ten and its
# link one UDP request in ten).
# Everything the lab made is removed on exit, also after a failure or a signal; what a
# killed earlier run left is removed at the start. All waits end within LAB_SECONDS,
# which the CTest TIMEOUT of network_lab (CMakeLists.txt) exceeds with margin.
# Exit status: the tests' status; 77 when the lab cannot be built here (not root, no
# "ip netns"), except under CI, where that is a failure.
set -u

readonly SUBNET=10.213.47
readonly OTHER_SUBNET=10.213.48
readonly OTHER_MODULE=21
readonly LAB_SECONDS=300
readonly PHASE_SECONDS=60        # a phase takes 20 s at most
readonly LINK_PHASE_SECONDS=150  # the link faults take about 60 s

if [ "${1:-}" = "--assign" ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --assign LAB_ID MODULE CIDR" >&2; exit 2; }
  [[ $2 =~ ^brvx[0-9]+$ && $3 =~ ^m[0-9][0-9]$ && $4 =~ ^10\.213\.4[78]\.[0-9]{1,3}/24$ ]] ||
    { echo "refused: $*" >&2; exit 2; }
  exec ip -n "$2-$3" addr add "$4" dev eth0
fi

if [ "${1:-}" = "--link" ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --link LAB_ID MODULE drop|lossy|pass" >&2; exit 2; }
  [[ $2 =~ ^brvx[0-9]+$ && $3 =~ ^m[0-9][0-9]$ && $4 =~ ^(drop|lossy|pass)$ ]] ||
    { echo "refused: $*" >&2; exit 2; }
  ns="$2-$3"
  ip netns exec "$ns" nft delete table inet lablink 2>/dev/null
  case $4 in
    pass) exit 0 ;;
    drop) rule="policy drop;" ;;
    lossy) rule="policy accept; meta l4proto udp numgen random mod 10 == 0 drop;" ;;
  esac
  exec ip netns exec "$ns" nft -f - <<RULES
table inet lablink {
  chain in { type filter hook input priority 0; $rule }
  chain out { type filter hook output priority 0; $rule }
}
RULES
fi

if [ "${1:-}" = "--vanish" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --vanish LAB_ID MODULE" >&2; exit 2; }
  [[ $2 =~ ^brvx[0-9]+$ && $3 =~ ^m[0-9][0-9]$ ]] || { echo "refused: $*" >&2; exit 2; }
  # The link goes first, so that nothing the module's sockets do later reaches the host.
  ip -n "$2-pc" link del "$3" && exec ip netns del "$2-$3"
fi

[ $# -eq 2 ] || { echo "usage: $0 TEST_PROGRAM SIMULATOR" >&2; exit 2; }
test_program=$1
simulator=$2

LAB_NAME="network lab"
# shellcheck source=lab_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lab_common.sh"
lab_start brvx $LAB_SECONDS
readonly PC="$LAB_ID-pc"

ip netns add "$PC" || cannot_run "ip netns add failed"
namespaces+=("$PC")
ip -n "$PC" link set lo up &&
  ip -n "$PC" link add brlab type bridge &&
  ip -n "$PC" addr add "$SUBNET.1/24" dev brlab &&
  ip -n "$PC" link set brlab up &&
  ip -n "$PC" route add default dev brlab &&
  ip -n "$PC" link add brmach type bridge &&
  ip -n "$PC" addr add "$OTHER_SUBNET.1/24" dev brmach &&
  ip -n "$PC" link set brmach up &&
  # Lets the tests use the unprivileged ping socket as well as the raw one.
  ip netns exec "$PC" sh -c 'echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range' ||
  { echo "network lab: cannot set up $PC" >&2; exit 1; }

module_address() {  # index
  if [ "$1" -eq $OTHER_MODULE ]; then echo "$OTHER_SUBNET.$1"; else echo "$SUBNET.$((10 + $1))"; fi
}

add_module_namespace() {  # index
  local k=$1 name ns bridge=brlab
  name=$(printf 'm%02d' "$k")
  ns="$LAB_ID-$name"
  [ "$k" -eq $OTHER_MODULE ] && bridge=brmach
  ip netns add "$ns" || return 1
  namespaces+=("$ns")
  ip -n "$ns" link set lo up &&
    ip -n "$PC" link add "$name" type veth peer name eth0 netns "$ns" &&
    ip -n "$PC" link set "$name" master "$bridge" &&
    ip -n "$PC" link set "$name" up &&
    ip -n "$ns" addr add "$(module_address "$k")/24" dev eth0 &&
    ip -n "$ns" link set eth0 up
}

start_module() {  # index [fault options...]
  local k=$1 name address log pid i limit ready_by
  shift
  name=$(printf 'm%02d' "$k")
  address=$(module_address "$k")
  log="$workdir/$name.log"
  : >"$log"  # before the first look: the redirect below happens in the background
  ip netns exec "$LAB_ID-$name" "$simulator" --address "$address" --broadcast \
    --mac "$(printf '02:42:d5:2f:00:%02x' "$k")" --name "$(printf 'BRIVEX-LAB-NO-%02d' "$k")" \
    --model $((k % 2 == 0 ? 2 : 0)) --version "0.2.0.$k" "$@" >"$log" 2>&1 &
  pid=$!
  sim_pids+=("$pid")
  limit=$(lab_limit 20) || limit=0  # 20 s is plenty, even under sanitizers
  for ((i = 0, ready_by = SECONDS + limit; i < 1000 && SECONDS < ready_by; i++)); do
    grep -q "^ready $address\$" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "network lab: module $name did not become ready:" >&2
  cat "$log" >&2
  return 1
}

run_phase() {  # name gtest-filter [seconds]
  local limit
  echo "=== network lab: $1"
  limit=$(lab_limit "${3:-$PHASE_SECONDS}") || { echo "network lab: no time left for it" >&2; return 1; }
  BRIVEX_LAB_ID="$LAB_ID" BRIVEX_LAB_SCRIPT="$(realpath "$0")" \
    ip netns exec "$PC" timeout --kill-after=5 "$limit" "$test_program" --gtest_filter="$2" &
  test_pid=$!
  wait "$test_pid"
  local status=$?
  test_pid=""
  return $status
}

command -v nft >/dev/null || cannot_run "the nft command (nftables) is missing"
for k in $(seq 1 17) $OTHER_MODULE; do
  add_module_namespace "$k" || { echo "network lab: cannot make module $k" >&2; exit 1; }
done
for k in $(seq 1 12); do start_module "$k" || exit 1; done

status=0
run_phase "scan and ping, twelve modules" 'LabScan.*:LabPing.*' || status=1
run_phase "address change" 'LabChange.*' || status=1
start_module 13 --udp-duplicate || exit 1
start_module 14 --udp-bad-checksum || exit 1
run_phase "faulty replies" 'LabFaults.*' || status=1
start_module $OTHER_MODULE || exit 1
run_phase "two networks, the default route on the first" 'LabTwoNetworks.*' || status=1
# Last: the scans above must not meet a module whose link is cut, gone or lossy.
start_module 15 || exit 1
start_module 16 || exit 1
start_module 17 --udp-loss 10 || exit 1
run_phase "link faults" 'LabLink.*' $LINK_PHASE_SECONDS || status=1
if [ $status -ne 0 ]; then
  for log in "$workdir"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
fi
exit $status
