#!/usr/bin/env bash
# Install test of the Debian packages, on this machine itself:
#
#   install_test.sh PACKAGES_DIR SOURCE_DIR
#
# dpkg -i every package in PACKAGES_DIR; build docs/example_host.c with pkg-config and
# a small CMake consumer with find_package, against the installed library only; run both,
# and the installed brivex, against the installed brivex-sim; check the man pages with
# man -w; check, as an ordinary user, that the log of an installed library goes to the
# user's state directory; then dpkg --purge the packages, on every way out (failure,
# signal), and check that nothing of them is left.
# It refuses to start when that could not leave the machine as it found it: one of the
# packages is installed already, or one of their files exists (a hand install).
# Exit status: 0 passed, 1 failed, 77 cannot run here (not root), except under CI, where
# that is a failure.
set -u
readonly SKIP=77
readonly STEP_SECONDS=120  # bounds every step; the whole test stays under the CTest TIMEOUT

[ $# -eq 2 ] || { echo "usage: $0 PACKAGES_DIR SOURCE_DIR" >&2; exit 2; }
packages_dir=$1
source_dir=$2

cannot_run() {
  if [ -n "${CI:-}" ]; then
    echo "install test: cannot run: $1 (CI must run it)" >&2
    exit 1
  fi
  echo "install test skipped: $1"
  exit $SKIP
}
fail() {
  echo "install test: FAILED: $1" >&2
  exit 1
}
step() { echo "--- $* ($SECONDS s)"; }

[ "$(id -u)" -eq 0 ] || cannot_run "installing packages needs root"
command -v dpkg >/dev/null && command -v man >/dev/null && command -v setpriv >/dev/null ||
  cannot_run "dpkg, man or setpriv missing"

shopt -s nullglob
debs=("$packages_dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no packages in $packages_dir"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done

for name in "${names[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)
  [ -z "$status" ] || [ "$status" = not-installed ] ||
    cannot_run "$name is on this machine already ($status); the test would remove it"
done
for deb in "${debs[@]}"; do
  while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    cannot_run "$path exists already (installed by hand?); the packages would replace it"
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
done

work=$(mktemp -d /tmp/brivex-install-XXXXXX)
chmod 755 "$work"
sim_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  timeout $STEP_SECONDS dpkg --purge "${names[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; status=1; }
  for name in "${names[@]}"; do
    local left
    left=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)
    if [ -n "$left" ] && [ "$left" != not-installed ]; then
      echo "install test: $name still $left after dpkg --purge" >&2
      status=1
    fi
  done
  for deb in "${debs[@]}"; do
    while read -r path; do
      if [ -e "$path" ] || [ -L "$path" ]; then
        echo "install test: $path left behind" >&2
        status=1
      fi
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
  done
  rm -rf "$work"
  [ $status -eq 0 ] && echo "install test: packages removed, nothing left"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Nothing of a build tree may stand in for the installed files.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
# A root process can write the library's directory: the log would go there.
export BRIVEX_LOG_DIR="$work/log"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
libdir=/usr/lib/$multiarch

step "dpkg -i ${names[*]}"
timeout $STEP_SECONDS dpkg -i "${debs[@]}" || fail "dpkg -i"
for name in "${names[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$name")" = installed ] || fail "$name not installed"
done

step "simulated module from the installed brivex-sim"
address="127.0.$((RANDOM % 200 + 20)).$((RANDOM % 200 + 20))"
/usr/bin/brivex-sim --address "$address" >"$work/sim.out" 2>&1 &
sim_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q "^ready $address" "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || fail "brivex-sim ended: $(cat "$work/sim.out")"
  sleep 0.1
done
grep -q "^ready $address" "$work/sim.out" || fail "brivex-sim not ready within 10 s"

check_host() {  # program: runs it against the module, checks what it read
  local out
  out=$(timeout 30 "$1" "$address" 2>&1) || fail "$1 $address: $out"
  echo "$out"
  grep -q "^type 8 model 0, firmware 2.5$" <<<"$out" || fail "$1: wrong answer"
  grep -q "^address $address$" <<<"$out" || fail "$1: wrong address"
  # /lib may be a link to /usr/lib: compare the files the names lead to.
  local used
  used=$(ldd "$1" | awk '$1 == "libBrivex_DLLInterface.so.2" { print $3 }')
  [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$libdir/libBrivex_DLLInterface.so.2")" ] ||
    fail "$1 does not use the installed library: $(ldd "$1")"
}

step "docs/example_host.c with pkg-config"
flags=$(pkg-config --cflags --libs Brivex_DLLInterface) || fail "pkg-config"
echo "pkg-config: $flags"
# shellcheck disable=SC2086 # the flags are words
timeout $STEP_SECONDS cc -std=c11 -Wall -Werror "$source_dir/docs/example_host.c" $flags -pthread \
  -o "$work/host_pkgconfig" || fail "cc with pkg-config"
check_host "$work/host_pkgconfig"

step "CMake consumer with find_package"
timeout $STEP_SECONDS cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" \
  -DEXAMPLE_HOST="$source_dir/docs/example_host.c" >"$work/consumer.log" 2>&1 &&
  timeout $STEP_SECONDS cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "CMake consumer"; }
found=$(grep '^Brivex_DLLInterface_DIR' "$work/consumer/CMakeCache.txt")
echo "$found"
[ "$found" = "Brivex_DLLInterface_DIR:PATH=$libdir/cmake/Brivex_DLLInterface" ] ||
  fail "find_package found another package"
check_host "$work/consumer/host_cmake"

step "installed brivex against the module"
out=$(timeout 30 /usr/bin/brivex read "$address" TYPE 2>&1) || fail "brivex read: $out"
echo "$out"
[ "$out" = "TYPE=type 8, model 0 (Brivex)" ] || fail "brivex read: wrong answer"

if [[ " ${names[*]} " == *" python3-brivex "* ]]; then
  step "installed Python package against the module"
  # From /, with no bytecode written (dpkg would leave a __pycache__ behind), and with
  # neither a build tree nor an environment variable to find the library by.
  out=$(cd / && timeout 30 env -u PYTHONPATH -u BRIVEX_LIBRARY PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import sys, brivex
with brivex.connect(sys.argv[1]) as m:
    print(brivex.__file__)
    print(m.read("TYPE")["TYPE"])' "$address" 2>&1) || fail "python3 brivex: $out"
  echo "$out"
  [ "$(head -1 <<<"$out")" = /usr/lib/python3/dist-packages/brivex/__init__.py ] ||
    fail "python3 imported brivex from elsewhere"
  [ "$(tail -1 <<<"$out")" = "{'type': 8, 'model': 0}" ] || fail "python3 brivex: wrong answer"
fi

step "man pages"
for page in "1 brivex" "1 brivex-sim" "3 _Brivex_SendData_MAINPORT" "3 _Brivex_OpenConnection_MAINPORT"; do
  # shellcheck disable=SC2086 # section and name
  path=$(man -w $page) || fail "man -w $page"
  echo "man -w $page: $path"
  [[ $path == /usr/share/man/* ]] || fail "man -w $page: not the installed page"
done
if [[ " ${names[*]} " == *" brivex-console "* ]]; then
  man -w Test_Brivex_DLL || fail "man -w Test_Brivex_DLL"
fi

step "log of an installed library, as an ordinary user"
# $libdir cannot be written by this user: the entry goes to ~/.local/state/brivex.
home="$work/home"
mkdir -p "$home" && chown 65534:65534 "$home"
as_user() {  # command...: as user and group 65534 (nobody), in $home, for 30 s at most
  (cd "$home" && timeout 30 env -u BRIVEX_LOG_DIR -u XDG_STATE_HOME HOME="$home" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@")
}
silent="127.0.$((RANDOM % 200 + 20)).1"
out=$(as_user /usr/bin/brivex read "$silent" TYPE 2>&1)
echo "$out"
state_log="$home/.local/state/brivex/Error_Brivex_DLLInterface.log"
# The library names its directory as the loader found it (/lib/... when /lib links to /usr/lib).
grep -q "warning: \(/usr\)\?/lib/$multiarch cannot be written: the Error log file is $state_log" \
  <<<"$out" ||
  fail "no warning naming the log's place"
[ "$(grep -c "cannot be written" <<<"$out")" -eq 1 ] || fail "more than one warning"
out=$(as_user /usr/bin/brivex log 2>&1) || fail "brivex log: $out"
echo "$out"
[ "$(head -1 <<<"$out")" = "$state_log" ] || fail "brivex log shows another path"
grep -q "$silent  Initial Test failed (Brivex_OpenConnection_MAINPORT)" <<<"$out" ||
  fail "the failure is not in the log"
[ ! -e "$libdir/Error_Brivex_DLLInterface.log" ] || fail "a log appeared in $libdir"

echo "install test: passed"
