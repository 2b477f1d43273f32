# Shared by the network-namespace lab scripts (sourced, not run): the refusal when a
# lab cannot be built here, the checks of the two programs, the lab's time limit,
# stopping what the lab started, and removing everything it made on exit, also after a
# failure or a signal, and what earlier labs of the same kind left behind when they were
# killed outright (SIGKILL, as CTest does on its TIMEOUT, runs no trap).
#
# Before sourcing, set LAB_NAME (used in messages), test_program and simulator. The lab
# then records what it makes: LAB_ID and workdir (set by lab_start), namespaces,
# sim_pids, and test_pid while its test program runs.

readonly SKIP=77
lab_script=$(basename "$0")
readonly lab_script
namespaces=()
sim_pids=()
test_pid=""
workdir=""
lab_deadline=0

cannot_run() {
  if [ -n "${CI:-}" ]; then
    echo "$LAB_NAME: cannot run: $1 (CI must run these tests)" >&2
    exit 1
  fi
  echo "$LAB_NAME skipped: $1"
  exit $SKIP
}

# lab_limit SECONDS: prints SECONDS, or less when the lab's time runs out sooner; fails
# when none is left. Every wait of a lab is bounded by it.
lab_limit() {
  local left=$((lab_deadline - SECONDS))
  [ "$left" -gt 0 ] || return 1
  echo $((left < $1 ? left : $1))
}

stop_pids() {  # pid...: TERM, one bounded wait for all of them, then KILL
  local pid i running
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    running=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && { running=1; break; }; done
    [ $running -eq 1 ] || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}

# remove_namespaces NAME...: stops whatever still runs in the lab's namespaces (only a
# lab starts anything there), then deletes them, which takes their links with them.
remove_namespaces() {
  local ns pids=()
  for ns in "$@"; do
    # shellcheck disable=SC2207 # one word per pid
    pids+=($(ip netns pids "$ns" 2>/dev/null))
  done
  stop_pids "${pids[@]}"
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
}

lab_cleanup() {
  trap - EXIT INT TERM
  # shellcheck disable=SC2086 # test_pid: one word or none
  stop_pids $test_pid "${sim_pids[@]}"
  remove_namespaces "${namespaces[@]}"
  [ -n "$workdir" ] && rm -rf "$workdir"
}

lab_running() {  # pid: true while a lab script of this kind runs under that pid
  local cmdline
  cmdline=$(2>/dev/null tr '\0' ' ' <"/proc/$1/cmdline") || return 1
  [[ $cmdline == *"$lab_script"* ]]
}

# remove_stale_labs ID_PREFIX: the namespaces (with the processes in them) and work
# directories of labs of this kind whose script no longer runs. Names outside the lab's
# scheme are never touched.
remove_stale_labs() {
  local prefix=$1 ns dir pid stale=()
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    [[ $ns =~ ^$prefix([0-9]+)-[a-z0-9]+$ ]] || continue
    pid=${BASH_REMATCH[1]}
    # A lab under this script's own pid is an earlier one: this lab has made nothing yet.
    [ "$pid" != $$ ] && lab_running "$pid" && continue
    stale+=("$ns")
  done
  if [ ${#stale[@]} -gt 0 ]; then
    echo "$LAB_NAME: removing what earlier labs left behind: ${stale[*]}"
    remove_namespaces "${stale[@]}"
  fi
  for dir in /tmp/"$prefix"[0-9]*.*; do
    [[ $dir =~ ^/tmp/$prefix([0-9]+)\.[A-Za-z0-9]{6}$ ]] || continue
    [[ -d $dir && ! -L $dir ]] || continue
    pid=${BASH_REMATCH[1]}
    [ "$pid" != $$ ] && lab_running "$pid" && continue
    rm -rf "$dir"
  done
}

# lab_start ID_PREFIX SECONDS: checks what the lab needs, removes what dead labs of this
# kind left, names this lab, arms the cleanup, and gives its waits SECONDS in all. Keep
# SECONDS well below the CTest TIMEOUT: on top come up to 5 s for a test program that
# ignores its timeout and up to about 10 s of cleanup.
lab_start() {
  [ "$(id -u)" -eq 0 ] || cannot_run "needs root to create network namespaces"
  command -v ip >/dev/null || cannot_run "the ip command (iproute2) is missing"
  [ -x "$test_program" ] || { echo "no test program $test_program" >&2; exit 2; }
  [ -x "$simulator" ] || { echo "no simulator $simulator" >&2; exit 2; }
  lab_deadline=$((SECONDS + $2))
  remove_stale_labs "$1"
  LAB_ID="$1$$"
  workdir=$(mktemp -d "/tmp/$LAB_ID.XXXXXX") || exit 2
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
