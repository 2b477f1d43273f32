#!/usr/bin/env bash
# Install test of the Debian packages, on this machine itself:
#
#   install_test.sh PACKAGES_DIR SOURCE_DIR
#
# dpkg -i every package in PACKAGES_DIR; check that the -dev package's examples are those
# of docs/; build them from where it installed them with pkg-config, and a small CMake
# consumer (a C host, and a C++ host of the installed brivex_reconnect) with find_package,
# against the installed library only; run them, and the installed brivex, against the
# installed brivex-sim; check the man pages with
# man -w; check where the log of an installed library goes (root: /var/log/brivex; an
# ordinary user: the state directory, also without a home) and that the warning and
# `brivex log` name the same file; run the installed brivex-gateway between a mosquitto
# broker of its own on a free loopback port and the installed brivex-sim, until it says
# online; then dpkg --purge the packages, on every way out (failure, signal), and check
# that nothing of them is left, nor what they made at run time (root's log, Python's
# bytecode, the gateway's unit links and state directory).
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
# What the installed files make at run time, which the purge removes.
readonly root_logdir=/var/log/brivex
readonly python_dir=/usr/lib/python3/dist-packages/brivex
# The gateway's: the link that enables its unit, debhelper's record of it, the service's
# state directory (a dynamic user's lies under /var/lib/private).
made_paths=("$root_logdir" "$python_dir"
  /etc/systemd/system/multi-user.target.wants/brivex-gateway.service
  /var/lib/systemd/deb-systemd-helper-enabled/brivex-gateway.service.dsh-also
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/brivex-gateway.service
  /var/lib/systemd/deb-systemd-helper-masked/brivex-gateway.service
  /var/lib/private/brivex-gateway /var/lib/brivex-gateway /etc/brivex)
for made in "${made_paths[@]}"; do
  [ ! -e "$made" ] || cannot_run "$made exists already; the purge would remove it"
done

work=$(mktemp -d /tmp/brivex-install-XXXXXX)
chmod 755 "$work"
sim_pid=""
gateway_pid=""
broker_pid=""
polling_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "$polling_pid" "$gateway_pid" "$sim_pid" "$broker_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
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
  for made in "${made_paths[@]}"; do
    if [ -e "$made" ] || [ -L "$made" ]; then
      echo "install test: $made left behind: $(find "$made" | head -5)" >&2
      status=1
    fi
  done
  rm -rf "$work"
  [ $status -eq 0 ] && echo "install test: packages removed, nothing left"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Nothing of a build tree may stand in for the installed files, and no chosen directory
# for the log.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH BRIVEX_LOG_DIR XDG_STATE_HOME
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

step "the -dev package's examples and brivex_reconnect"
examples=/usr/share/doc/libbrivex-dllinterface-dev/examples
for example in example_host.c example_polling.c example_reconnect.c; do
  cmp "$examples/$example" "$source_dir/docs/$example" || fail "$examples/$example is not docs/$example"
done
for file in "$libdir/libbrivex_reconnect.a" /usr/include/brivex_reconnect/reconnecting_session.h; do
  [ -f "$file" ] || fail "$file not installed"
  dpkg -S "$file" | grep -q '^libbrivex-dllinterface-dev: ' || fail "$file: $(dpkg -S "$file")"
done

step "the installed examples with pkg-config"
flags=$(pkg-config --cflags --libs Brivex_DLLInterface) || fail "pkg-config"
echo "pkg-config: $flags"
for example in example_host example_polling example_reconnect; do
  # shellcheck disable=SC2086 # the flags are words
  timeout $STEP_SECONDS cc -std=c11 -Wall -Werror "$examples/$example.c" $flags -pthread \
    -o "$work/$example" || fail "cc $example.c with pkg-config"
done
check_host "$work/example_host"
# The polling example runs until its standard input ends: a pipe held open until it has
# printed the module's inputs.
mkfifo "$work/polling.in"
timeout 60 "$work/example_polling" "$address" <"$work/polling.in" >"$work/polling.out" 2>&1 &
polling_pid=$!
exec 3>"$work/polling.in"
for ((i = 0; i < 200; i++)); do
  grep -q '^inputs [0-9a-f]\{4\}$' "$work/polling.out" && break
  kill -0 "$polling_pid" 2>/dev/null || break
  sleep 0.1
done
exec 3>&-
wait "$polling_pid"
polling_status=$?
polling_pid=""
cat "$work/polling.out"
[ $polling_status -eq 0 ] || fail "example_polling ended with status $polling_status"
grep -q '^state 1$' "$work/polling.out" && grep -q '^inputs [0-9a-f]\{4\}$' "$work/polling.out" ||
  fail "example_polling printed no inputs within 20 s"
out=$(timeout 60 "$work/example_reconnect" "$address" 3 2>&1) || fail "example_reconnect: $out"
echo "$out"
[ "$(tail -1 <<<"$out")" = "3 replies" ] || fail "example_reconnect: no 3 replies"
# brivex_reconnect without CMake, as docs/reconnect.md shows it.
# shellcheck disable=SC2086 # the flags are words
timeout $STEP_SECONDS c++ -std=c++20 -Wall -Werror "$source_dir/tests/install/consumer/reconnect_host.cpp" \
  -I/usr/include/brivex_reconnect -lbrivex_reconnect $flags -pthread -o "$work/reconnect_host" ||
  fail "c++ with -lbrivex_reconnect"
out=$(timeout 60 "$work/reconnect_host" "$address" 2>&1) || fail "reconnect_host: $out"
[ "$out" = "5 replies" ] || fail "reconnect_host: $out"

step "CMake consumer with find_package"
timeout $STEP_SECONDS cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" \
  -DEXAMPLE_HOST="$examples/example_host.c" >"$work/consumer.log" 2>&1 &&
  timeout $STEP_SECONDS cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "CMake consumer"; }
found=$(grep '^Brivex_DLLInterface_DIR' "$work/consumer/CMakeCache.txt")
echo "$found"
[ "$found" = "Brivex_DLLInterface_DIR:PATH=$libdir/cmake/Brivex_DLLInterface" ] ||
  fail "find_package found another package"
check_host "$work/consumer/host_cmake"
out=$(timeout 60 "$work/consumer/reconnect_cmake" "$address" 2>&1) || fail "reconnect_cmake: $out"
echo "$out"
[ "$out" = "5 replies" ] || fail "reconnect_cmake: wrong answer"

step "installed brivex against the module"
out=$(timeout 30 /usr/bin/brivex read "$address" TYPE 2>&1) || fail "brivex read: $out"
echo "$out"
[ "$out" = "TYPE=type 8, model 0 (Brivex)" ] || fail "brivex read: wrong answer"

step "installed bash completion completes a register name"
# shellcheck disable=SC2016 # expanded by the inner bash
out=$(timeout 30 bash -c 'source /usr/share/bash-completion/completions/brivex &&
  COMP_WORDS=(brivex read "$1" modulen) COMP_CWORD=3 && _brivex && echo "${COMPREPLY[*]}"' \
  _ "$address" 2>&1)
echo "$out"
[ "$out" = "MODULENAME" ] || fail "bash completion of brivex"

if [[ " ${names[*]} " == *" python3-brivex "* ]]; then
  step "installed Python package against the module"
  # From /, with neither a build tree nor an environment variable to find the library by.
  # Root's import writes the bytecode beside the package, which the purge must remove.
  out=$(cd / && timeout 30 env -u PYTHONPATH -u BRIVEX_LIBRARY -u PYTHONDONTWRITEBYTECODE \
    /usr/bin/python3 -c 'import sys, brivex
with brivex.connect(sys.argv[1]) as m:
    print(brivex.__file__)
    print(m.read("TYPE")["TYPE"])' "$address" 2>&1) || fail "python3 brivex: $out"
  echo "$out"
  [ "$(head -1 <<<"$out")" = /usr/lib/python3/dist-packages/brivex/__init__.py ] ||
    fail "python3 imported brivex from elsewhere"
  [ "$(tail -1 <<<"$out")" = "{'type': 8, 'model': 0}" ] || fail "python3 brivex: wrong answer"
fi

if [[ " ${names[*]} " == *" python3-brivex "* ]]; then
  step "another interpreter: pip install ./python, against the installed library"
  # A virtual environment without the system's packages stands for pyenv or conda: the
  # Debian package is not on its path; the package from the clone, installed by its own
  # pip (offline), finds the installed library by itself.
  timeout $STEP_SECONDS /usr/bin/python3 -m venv "$work/venv" || fail "python3 -m venv"
  out=$(cd / && timeout 30 env -u PYTHONPATH "$work/venv/bin/python" -c 'import brivex' 2>&1) &&
    fail "an environment without the system's packages imports brivex: $out"
  grep -q "ModuleNotFoundError: No module named 'brivex'" <<<"$out" || fail "import brivex: $out"
  cp -r "$source_dir/python" "$work/python" && rm -rf "$work/python/build" "$work"/python/*.egg-info
  (cd "$work" && timeout $STEP_SECONDS env PIP_CONFIG_FILE=/dev/null \
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/python" -m pip install --no-index ./python \
    >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; fail "pip install ./python"; }
  out=$(cd / && timeout 30 env -u PYTHONPATH -u BRIVEX_LIBRARY "$work/venv/bin/python" -c '
import sys, brivex
with brivex.connect(sys.argv[1]) as m:
    print(brivex.__file__)
    print([l.split()[-1] for l in open("/proc/self/maps") if "libBrivex_DLLInterface" in l][0])
    print(m.read("TYPE")["TYPE"])' "$address" 2>&1) || fail "venv brivex: $out"
  echo "$out"
  [[ $(head -1 <<<"$out") == "$work/venv/lib/python3"*/site-packages/brivex/__init__.py ]] ||
    fail "the environment imported brivex from elsewhere"
  [ "$(readlink -f "$(sed -n 2p <<<"$out")")" = "$(readlink -f "$libdir/libBrivex_DLLInterface.so.2")" ] ||
    fail "the environment's brivex did not load the installed library"
  [ "$(tail -1 <<<"$out")" = "{'type': 8, 'model': 0}" ] || fail "venv brivex: wrong answer"
fi

if [[ " ${names[*]} " == *" brivex-gateway "* ]]; then
  step "brivex-gateway: conffile, unit enabled, online between a broker and a module"
  command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null ||
    fail "mosquitto or mosquitto_sub missing (scripts/install-deps)"
  dpkg-query -W -f='${Conffiles}\n' brivex-gateway | grep -q '^ /etc/brivex/gateway.toml ' ||
    fail "/etc/brivex/gateway.toml is not a conffile: $(dpkg-query -W -f='${Conffiles}' brivex-gateway)"
  [ -f /lib/systemd/system/brivex-gateway.service ] || fail "no unit in /lib/systemd/system"
  [ -L /etc/systemd/system/multi-user.target.wants/brivex-gateway.service ] ||
    fail "the postinst did not enable brivex-gateway.service"
  # Without a file, --check checks the one the unit runs with (the conffile as installed).
  unit_config=$(sed -n 's/^ExecStart=.* --config //p' /lib/systemd/system/brivex-gateway.service)
  out=$(timeout $STEP_SECONDS /usr/bin/brivex-gateway --check 2>&1) ||
    fail "brivex-gateway --check: $out"
  echo "brivex-gateway --check: $out"
  [[ $out == "$unit_config: mqtt://"* ]] || fail "brivex-gateway --check did not check $unit_config"
  # A broker of its own, never the machine's. Its log is buffered: it is ready when a
  # publish goes through.
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" \
    >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  for ((i = 0; i < 50; i++)); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t install-test/ready -m 1 2>/dev/null && break
    kill -0 "$broker_pid" 2>/dev/null || fail "mosquitto ended: $(cat "$work/mosquitto.log")"
    sleep 0.1
  done
  printf '[mqtt]\nurl = "mqtt://127.0.0.1:%s"\nprefix = "install-test"\n\n[[module]]\nname = "sim"\naddress = "%s"\nperiod_ms = 100\n' \
    "$port" "$address" >"$work/gateway.toml"
  # Its log in the work directory: root's log is checked below, without it.
  BRIVEX_LOG_DIR="$work" timeout $STEP_SECONDS /usr/bin/brivex-gateway \
    --config "$work/gateway.toml" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  # A module's status is "offline" (not connected yet) until its link is up, so the
  # retained value is read again until it says online, for at most 20 s.
  for topic in install-test/gateway/status install-test/sim/status; do
    out=""
    deadline=$((SECONDS + 20))
    for ((i = 0; i < 40 && SECONDS < deadline; i++)); do
      out=$(timeout 5 mosquitto_sub -h 127.0.0.1 -p "$port" -C 1 -W 3 -t "$topic" 2>&1)
      [ "$out" = online ] && break
      sleep 0.5
    done
    echo "$topic: $out"
    [ "$out" = online ] || fail "$topic: '$out'; the gateway said: $(cat "$work/gateway.out")"
  done
  kill -TERM "$gateway_pid"
  wait "$gateway_pid"
  echo "brivex-gateway ended with status $? on SIGTERM"
  gateway_pid=""
  kill -TERM "$broker_pid"
  wait "$broker_pid"
  broker_pid=""
fi

step "man pages"
pages=("1 brivex" "1 brivex-sim" "3 Brivex_DLLInterface.h")
[[ " ${names[*]} " == *" brivex-gateway "* ]] && pages+=("8 brivex-gateway" "5 brivex-gateway.toml")
for page in "${pages[@]}"; do
  # shellcheck disable=SC2086 # section and name
  path=$(man -w $page) || fail "man -w $page"
  echo "man -w $page: $path"
  [[ $path == /usr/share/man/* ]] || fail "man -w $page: not the installed page"
done
# Every exported function has a page of its own, not a link to the header's.
exports=$(grep '^BRIVEX_API' "$source_dir/library/include/Brivex_DLLInterface.h" |
  grep -o '_Brivex_[A-Za-z0-9_]*' | sort -u)
[ "$(wc -l <<<"$exports")" -eq 54 ] || fail "expected 54 exports in the header"
for name in $exports; do
  path=$(man -w 3 "$name") || fail "man -w 3 $name"
  [ "$path" = "/usr/share/man/man3/$name.3.gz" ] && [ -f "$path" ] && [ ! -L "$path" ] ||
    fail "man -w 3 $name: $path is not a page of its own"
done
echo "man -w 3: a page of its own for each of the 54 functions"
if [[ " ${names[*]} " == *" brivex-console "* ]]; then
  man -w Test_Brivex_DLL || fail "man -w Test_Brivex_DLL"
fi

silent="127.0.$((RANDOM % 200 + 20)).1"
no_files_beside_the_library() {
  [ ! -e "$libdir/Error_Brivex_DLLInterface.log" ] && [ ! -e "$libdir/LOG_FILE_BRIVEX_DLL.lock" ] ||
    fail "a log or lock file appeared in $libdir"
}
check_log() {  # expected_log output_of_a_failing_read output_of_brivex_log
  # The documented place of an installed library's log needs no warning at every run.
  ! grep -q "warning:" <<<"$2" || fail "a warning about the log's place"
  [ "$(head -1 <<<"$3")" = "$1" ] || fail "brivex log shows another path than $1"
  no_files_beside_the_library
}

step "log of an installed library, as root"
# Root could write $libdir; the log goes to /var/log/brivex all the same.
out=$(cd / && timeout 30 /usr/bin/brivex read "$silent" TYPE 2>&1)
echo "$out"
log_out=$(timeout 30 /usr/bin/brivex log 2>&1) || fail "brivex log: $log_out"
echo "$log_out"
check_log "$root_logdir/Error_Brivex_DLLInterface.log" "$out" "$log_out"
grep -q "$silent  Initial Test failed (Brivex_OpenConnection_MAINPORT)" <<<"$log_out" ||
  fail "the failure is not in root's log"
[ -e "$root_logdir/LOG_FILE_BRIVEX_DLL.lock" ] || fail "no lock file beside root's log"
root_entries=$(grep -c "$silent" "$root_logdir/Error_Brivex_DLLInterface.log")

step "log of an installed library, as an ordinary user with a home"
home="$work/home"
mkdir -p "$home" && chown 65534:65534 "$home"
as_user() {  # home command...: as user and group 65534 (nobody), in /, for 30 s at most;
  # an empty home leaves HOME unset (the user database's entry counts then)
  local home=$1
  shift
  (cd / && timeout 30 env -u HOME ${home:+HOME="$home"} \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@")
}
out=$(as_user "$home" /usr/bin/brivex read "$silent" TYPE 2>&1)
echo "$out"
log_out=$(as_user "$home" /usr/bin/brivex log 2>&1) || fail "brivex log: $log_out"
echo "$log_out"
check_log "$home/.local/state/brivex/Error_Brivex_DLLInterface.log" "$out" "$log_out"
grep -q "$silent  Initial Test failed (Brivex_OpenConnection_MAINPORT)" <<<"$log_out" ||
  fail "the failure is not in the user's log"

step "log of an installed library, as an ordinary user without a home"
# nobody's home in the user database does not exist and cannot be made: nothing is
# written; one warning says so, naming the place tried, and brivex log says the same.
nohome=$(getent passwd 65534 | cut -d: -f6)
[ -n "$nohome" ] && [ ! -e "$nohome" ] || fail "user 65534 has a home here ($nohome)"
out=$(as_user "" /usr/bin/brivex read "$silent" TYPE 2>&1)
echo "$out"
log_out=$(as_user "" /usr/bin/brivex log 2>&1) || fail "brivex log: $log_out"
echo "$log_out"
notice="no Error log file can be written (tried $nohome/.local/state/brivex (the user's state \
directory)); failures are kept as the last error only"
[ "$(grep -c "warning:" <<<"$out")" -eq 1 ] &&
  grep -qxF "libBrivex_DLLInterface.so.2: warning: $notice" <<<"$out" ||
  fail "not one warning that there is no log"
[ "$(head -1 <<<"$log_out")" = "$notice" ] || fail "brivex log says otherwise than the warning"
no_files_beside_the_library
[ ! -e "$nohome" ] || fail "$nohome was made"
[ "$(grep -c "$silent" "$root_logdir/Error_Brivex_DLLInterface.log")" -eq "$root_entries" ] ||
  fail "another user's failure went into root's log"

echo "install test: passed"
