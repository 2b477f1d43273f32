# Shared by the network-namespace lab scripts (sourced, not run): the refusal when a
# lab cannot be built here, the checks of the two programs, stopping what the lab
# started, and removing everything it made on exit, also after a failure or a signal.
#
# Before sourcing, set LAB_NAME (used in messages), test_program and simulator. The lab
# then records what it makes: LAB_ID and workdir (set by lab_start), namespaces,
# sim_pids, and test_pid while its test program runs.

readonly SKIP=77
namespaces=()
sim_pids=()
test_pid=""
workdir=""

cannot_run() {
  if [ -n "${CI:-}" ]; then
    echo "$LAB_NAME: cannot run: $1 (CI must run these tests)" >&2
    exit 1
  fi
  echo "$LAB_NAME skipped: $1"
  exit $SKIP
}

stop_pid() {  # TERM, a bounded wait, then KILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

lab_cleanup() {
  trap - EXIT INT TERM
  [ -n "$test_pid" ] && stop_pid "$test_pid"
  local pid ns
  for pid in "${sim_pids[@]}"; do stop_pid "$pid"; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "$workdir" ] && rm -rf "$workdir"
}

# lab_start ID_PREFIX: checks what the lab needs, names it, and arms the cleanup.
lab_start() {
  [ "$(id -u)" -eq 0 ] || cannot_run "needs root to create network namespaces"
  command -v ip >/dev/null || cannot_run "the ip command (iproute2) is missing"
  [ -x "$test_program" ] || { echo "no test program $test_program" >&2; exit 2; }
  [ -x "$simulator" ] || { echo "no simulator $simulator" >&2; exit 2; }
  LAB_ID="$1$$"
  workdir=$(mktemp -d "/tmp/$LAB_ID.XXXXXX") || exit 2
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
