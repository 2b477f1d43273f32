#!/usr/bin/env bash
# The documentation's example host, built as a Windows program, run under Wine against
# the Linux simulated module on a loopback address: what it prints is what the module
# holds. Then the host that checks on which threads the callbacks come.
#
#   run_example_host.sh SIMULATOR WINE_RUN EXAMPLE_HOST.exe GUI_HOST.exe
#
# The simulator is started here and stopped by its pid on exit; every wait is bounded.
set -u -o pipefail
[ $# -eq 4 ] || { echo "usage: $0 SIMULATOR WINE_RUN EXAMPLE_HOST.exe GUI_HOST.exe" >&2; exit 2; }
simulator=$1
wine_run=$2
program=$3
gui_host=$4
[ -x "$simulator" ] || { echo "no simulator $simulator" >&2; exit 2; }

workdir=$(mktemp -d) || exit 2
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# A random address of 127.0.0.0/8, so that parallel tests do not meet; a few tries when
# one is taken.
address=""
for _ in 1 2 3 4 5; do
  candidate="127.$((RANDOM % 250 + 2)).$((RANDOM % 250 + 2)).$((RANDOM % 250 + 2))"
  : >"$workdir/sim.log"
  "$simulator" --address "$candidate" --name WIN-EXAMPLE >"$workdir/sim.log" 2>&1 &
  sim_pid=$!
  for ((i = 0; i < 200; i++)); do
    grep -q "^ready $candidate\$" "$workdir/sim.log" && { address=$candidate; break 2; }
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=""
done
[ -n "$address" ] || { echo "the simulated module did not start:" >&2; cat "$workdir/sim.log" >&2; exit 1; }

output=$(timeout 60 "$wine_run" "$program" "$address" 2>&1 | tr -d '\r')
status=$?
echo "$output"
failed=0
expect() {
  grep -qxF "$1" <<<"$output" || { echo "missing line: $1" >&2; failed=1; }
}
[ $status -eq 0 ] || { echo "exit status $status" >&2; failed=1; }
expect "type 8 model 0, firmware 2.5"
expect "name WIN-EXAMPLE"
expect "address $address"
# The simulated inputs change by themselves: only their form is known.
grep -qxE "inputs [01]{16}" <<<"$output" || { echo "missing line: inputs and 16 bits" >&2; failed=1; }

# A refused opening explains itself through the last-error text.
bad=$(timeout 60 "$wine_run" "$program" 10.0.0.300 2>&1 | tr -d '\r')
[ "$bad" = "open: Address IP not valid	(Brivex_OpenConnection_MAINPORT)" ] ||
  { echo "refused opening printed: $bad" >&2; failed=1; }

threads=$(timeout 60 "$wine_run" "$gui_host" "$address" 2>&1 | tr -d '\r')
status=$?
echo "$threads"
[ $status -eq 0 ] || { echo "callbacks came on the wrong threads (status $status)" >&2; failed=1; }
exit $failed
