#!/bin/bash
# Two plant cells, each its own network namespace with a broker, simulated modules and a
# gateway; cell B's broker bridges its prefix to cell A's over a veth pair. A subscriber on
# A must see both cells, and a command published on A for a module of cell B must come
# back confirmed on A. Needs root; builds everything itself and removes it on any exit.
#
# Usage: run_bridge_lab.sh GATEWAY SIMULATOR
set -u

readonly LINK=10.213.60        # the veth pair between the cells: .1 is A, .2 is B
readonly CELL_A=10.213.61      # cell A's modules (on A's loopback)
readonly CELL_B=10.213.62      # cell B's modules
readonly LAB_SECONDS=90
readonly WAIT_SECONDS=20       # for one expected line

[ $# -eq 2 ] || { echo "usage: $0 GATEWAY SIMULATOR" >&2; exit 2; }
test_program=$1  # the gateway: lab_common checks it like a lab's test program
simulator=$2
gateway=$1

LAB_NAME="gateway bridge lab"
# shellcheck source=../network/lab_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../network/lab_common.sh"
for tool in mosquitto mosquitto_sub mosquitto_pub; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || cannot_run "$tool is missing"
done
lab_start brgw $LAB_SECONDS
readonly NS_A="$LAB_ID-a" NS_B="$LAB_ID-b"

fail() {
  echo "$LAB_NAME: $1" >&2
  local f
  for f in "$workdir"/*.log "$workdir"/sub-a.txt; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

for ns in "$NS_A" "$NS_B"; do
  ip netns add "$ns" || cannot_run "ip netns add failed"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up || fail "cannot bring up lo in $ns"
done
{ ip -n "$NS_A" link add cellb type veth peer name cella netns "$NS_B" &&
  ip -n "$NS_A" addr add "$LINK.1/24" dev cellb && ip -n "$NS_A" link set cellb up &&
  ip -n "$NS_B" addr add "$LINK.2/24" dev cella && ip -n "$NS_B" link set cella up; } ||
  fail "cannot link the cells"

# start_in NAMESPACE LOG COMMAND...: in the background, its pid kept for the cleanup.
start_in() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  sim_pids+=("$!")
}

wait_for_line() {  # file pattern [seconds]: true once a line of the file matches (grep -E)
  local limit until
  limit=$(lab_limit "${3:-$WAIT_SECONDS}") || return 1
  for ((until = SECONDS + limit; SECONDS < until; )); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  grep -qE "$2" "$1" 2>/dev/null
}

# Modules: two per cell, each answering on an address of its cell's own.
for cell in a b; do
  ns="$LAB_ID-$cell"
  subnet=$CELL_A
  [ $cell = b ] && subnet=$CELL_B
  for k in 1 2; do
    ip -n "$ns" addr add "$subnet.1$k/32" dev lo || fail "cannot add $subnet.1$k"
    start_in "$ns" "$workdir/sim-$cell$k.log" "$simulator" --address "$subnet.1$k" \
      --outputs-to-inputs
    wait_for_line "$workdir/sim-$cell$k.log" "^ready $subnet.1$k\$" ||
      fail "module $subnet.1$k did not become ready"
  done
done

# Brokers: A takes the cell's clients and B's bridge; B forwards its prefix both ways.
cat >"$workdir/broker-a.conf" <<EOF
persistence false
log_dest stderr
listener 1883 127.0.0.1
listener 1883 $LINK.1
allow_anonymous true
EOF
cat >"$workdir/broker-b.conf" <<EOF
persistence false
log_dest stderr
listener 1883 127.0.0.1
allow_anonymous true

connection cell-b-to-a
address $LINK.1:1883
topic cellb/# both 1
EOF
start_in "$NS_A" "$workdir/broker-a.log" /usr/sbin/mosquitto -c "$workdir/broker-a.conf"
start_in "$NS_B" "$workdir/broker-b.log" /usr/sbin/mosquitto -c "$workdir/broker-b.conf"
for cell in a b; do
  wait_for_line "$workdir/broker-$cell.log" ' running$' || fail "broker $cell did not start"
done

for cell in a b; do
  subnet=$CELL_A
  [ $cell = b ] && subnet=$CELL_B
  cat >"$workdir/gateway-$cell.toml" <<EOF
[mqtt]
url = "mqtt://127.0.0.1:1883"
prefix = "cell$cell"
client_id = "gateway-cell$cell"

[[module]]
name = "m1"
address = "$subnet.11"
period_ms = 50
commandable_outputs = "all"

[[module]]
name = "m2"
address = "$subnet.12"
period_ms = 50
EOF
done

# The subscriber on A, bounded in time like the rest.
limit=$(lab_limit $LAB_SECONDS) || fail "no time left"
start_in "$NS_A" "$workdir/sub-a.txt" timeout "$limit" mosquitto_sub -h 127.0.0.1 -v \
  -t 'cella/#' -t 'cellb/#'
start_in "$NS_A" "$workdir/gateway-a.log" "$gateway" --config "$workdir/gateway-a.toml"
start_in "$NS_B" "$workdir/gateway-b.log" "$gateway" --config "$workdir/gateway-b.toml"

echo "=== $LAB_NAME: both cells' modules seen on broker A"
for line in 'cella/m1/status online' 'cella/m2/status online' 'cellb/m1/status online' \
  'cellb/m2/status online' 'cella/m1/di/0 OFF' 'cellb/m1/di/0 OFF' 'cellb/m2/di/15 OFF'; do
  wait_for_line "$workdir/sub-a.txt" "^$line\$" || fail "not seen on A: $line"
done

echo "=== $LAB_NAME: a command on broker A for a module of cell B"
# Retried (bounded) until the bridge carries it: the bridge may still be subscribing.
for ((i = 0; i < 10; i++)); do
  ip netns exec "$NS_A" mosquitto_pub -h 127.0.0.1 -q 1 -t cellb/m1/outputs/set \
    -m "{\"id\":\"lab$i\",\"outputs\":{\"3\":\"ON\"}}" || fail "mosquitto_pub on A failed"
  wait_for_line "$workdir/sub-a.txt" '^cellb/m1/result \{"id":"lab[0-9]+","ok":true\}$' 3 && break
done
wait_for_line "$workdir/sub-a.txt" '^cellb/m1/result \{"id":"lab[0-9]+","ok":true\}$' ||
  fail "no confirmation on A"
wait_for_line "$workdir/sub-a.txt" '^cellb/m1/do/3 ON$' || fail "do/3 ON not seen on A"
# The simulated module feeds its outputs back to its inputs: the write really happened.
wait_for_line "$workdir/sub-a.txt" '^cellb/m1/di/3 ON$' || fail "di/3 ON not seen on A"
grep -q '^cella/m1/do/3 ON$' "$workdir/sub-a.txt" && fail "cell A's module got B's command"

echo "$LAB_NAME passed"
exit 0
