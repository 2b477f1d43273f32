#!/usr/bin/env bash
# scripts/wait-apt-lock against lock files of the test's own (never the real apt and dpkg
# locks), held the way apt and dpkg hold theirs (an fcntl record lock) by a process the
# test starts and ends by its pid:
#   free or missing locks          returns at once, says nothing
#   a lock held, then let go        says once that it waits, and by whom; returns 0 after
#   a lock held past the bound      gives up with status 1, naming the lock
#   install-deps with a lock held   installs only once it is let go
#
#   wait_apt_lock_test.sh SOURCE_DIR
set -u
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
wait_lock=$1/scripts/wait-apt-lock
work=$(mktemp -d)
holder=""
waiter=""
cleanup() {
  local pid
  for pid in $waiter $holder; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# waits up to 10 s for a line matching $2 in file $1
wait_for_line() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# hold PATH: an fcntl lock on PATH, in a process of its own (bounded to 10 min)
hold() {
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)' "$1" >"$work/holder.out" 2>&1 &
  holder=$!
  wait_for_line "$work/holder.out" '^held$' || { fail "the holder did not take $1"; exit 1; }
}
release() {
  kill "$holder"
  wait "$holder" 2>/dev/null
  holder=""
}

: >"$work/frontend"
: >"$work/lists"
locks="$work/frontend:$work/missing:$work/lists"

# Free and missing locks: nothing to wait for.
out=$(BRIVEX_APT_LOCKS=$locks timeout 30 "$wait_lock" 2>&1)
status=$?
[ $status -eq 0 ] || fail "free locks: status $status"
[ -z "$out" ] || fail "free locks: said [$out]"

# Held, then let go: one line, naming the lock and its holder, then status 0. The waiter
# cannot end while the lock is held, whatever the machine's speed.
hold "$work/lists"
BRIVEX_APT_LOCKS=$locks timeout 60 "$wait_lock" >"$work/waiter.out" 2>&1 &
waiter=$!
wait_for_line "$work/waiter.out" "waiting" || fail "held: no word of waiting"
sleep 2  # several of its polls go by, and the line is not repeated
kill -0 "$waiter" 2>/dev/null || fail "held: the waiter ended while the lock was held"
holder_pid=$holder
release
wait "$waiter"
status=$?
waiter=""
[ $status -eq 0 ] || fail "held then let go: status $status"
expected="wait-apt-lock: $work/lists is held by process $holder_pid (python3); waiting for it (up to 300 s)"
[ "$(cat "$work/waiter.out")" = "$expected" ] ||
  fail "held then let go: said [$(cat "$work/waiter.out")], expected [$expected] once"

# Through scripts/install-deps (so scripts/package), with a package missing: apt-get runs
# only once the lock is let go, and with apt's own timeout for one taken in between. apt,
# dpkg and dpkg-query are stand-ins on PATH that record their calls; as root, install-deps
# calls them without sudo.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "$@" >>"%s/apt-get.calls"\n' "$work" >"$work/bin/apt-get"
  printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\n' >"$work/bin/dpkg"
  printf '#!/bin/sh\n[ "$3" = cmake ] || echo "install ok installed"\n' >"$work/bin/dpkg-query"
  chmod +x "$work/bin/"*
  hold "$work/frontend"
  PATH=$work/bin:$PATH BRIVEX_APT_LOCKS=$locks timeout 60 "$1/scripts/install-deps" \
    >"$work/deps.out" 2>&1 &
  waiter=$!
  wait_for_line "$work/deps.out" "waiting" || fail "install-deps: no word of waiting"
  [ ! -e "$work/apt-get.calls" ] || fail "install-deps: apt-get ran while the lock was held"
  release
  wait "$waiter"
  status=$?
  waiter=""
  [ $status -eq 0 ] || fail "install-deps: status $status: $(cat "$work/deps.out")"
  [ "$(grep -c waiting "$work/deps.out")" -eq 1 ] || fail "install-deps said: $(cat "$work/deps.out")"
  grep -q '^install .*-o DPkg::Lock::Timeout=300 cmake$' "$work/apt-get.calls" ||
    fail "install-deps: apt-get was called as: $(cat "$work/apt-get.calls" 2>/dev/null)"
else
  echo "install-deps part skipped: install-deps uses sudo for a user other than root"
fi

# Held past the bound: status 1 and why.
hold "$work/frontend"
out=$(BRIVEX_APT_LOCKS=$locks BRIVEX_APT_LOCK_WAIT_S=1 timeout 30 "$wait_lock" 2>&1)
status=$?
[ $status -eq 1 ] || fail "held past the bound: status $status"
[[ $out == *"$work/frontend still held by process $holder ("*") after 1 s; giving up" ]] ||
  fail "held past the bound: said [$out]"
release

if [ $failures -ne 0 ]; then
  echo "$failures lock-wait checks failed"
  exit 1
fi
echo "all lock-wait checks passed"
