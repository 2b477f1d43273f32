#!/usr/bin/env bash
# The bash completion of brivex, run the way bash runs it on Tab: COMP_WORDS and
# COMP_CWORD set, the completion function called, COMPREPLY read. Its lists come from the
# brivex program under test, so a register or option added there shows up here.
#
#   completion_test.sh BRIVEX COMPLETION_FILE
set -u
[ $# -eq 2 ] || { echo "usage: $0 BRIVEX COMPLETION_FILE" >&2; exit 2; }
brivex=$1
# shellcheck source-path=SCRIPTDIR source=../../tools/completion/brivex
source "$2" || exit 1

failures=0

# check EXPECTED WORD...: completes the last WORD of the command line `brivex WORD...`
# (split as bash splits it) and compares the sorted replies, joined by spaces.
check() {
  local expected=$1
  shift
  COMP_WORDS=("$brivex" "$@")
  COMP_CWORD=$#
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _brivex
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: brivex $*<Tab>: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

[[ $(complete -p brivex) == "complete -F _brivex brivex" ]] ||
  { echo "FAIL: Tab on brivex does not run _brivex: $(complete -p brivex 2>&1)"; failures=$((failures + 1)); }

# Commands, also after an option, and the options of each command from its usage text.
check "read rs232" r
check "scan set-ip" s
check "read" --json re
check "--help --interface --json --toml" scan --
check "--toml" scan --t
check "--timeout-ms --timestamps" read 10.0.0.1 --t
check "--count --csv" poll 10.0.0.1 --c
check "--reconnect" poll 10.0.0.1 --r
check "--help --json --version" --
# Register names, in any case, only where a register goes and only those the command takes.
check "INPUTS INPUTVOLTAGEVALUE" read 10.0.0.1 INP
check "MODULENAME" read 10.0.0.1 TYPE modulen
check "" read IN
check "VOLTAGE" poll 10.0.0.1 --period 100 VOL
check "" poll 10.0.0.1 TCP
check "TCPCONNECTIONSOPENED TCPTIMEOUT" read 10.0.0.1 TCP
check "TCPTIMEOUT=" write 10.0.0.1 TCPT
check "WARNINGS=" write 10.0.0.1 WARN
check "" write 10.0.0.1 TCPTIMEOUT =
check "SAVEFACTORYPARAMETERS SAVEUSERPARAMETERS" write 10.0.0.1 OUTPUTS = 1 save
# write's whole list: its writable registers, each waiting for a value, and its commands,
# which take none (a command's name in a wrapped help line is no register).
check "ANALOGINPUTSTHRESHOLD= COMOPTIONS= I2CSPD= IPADDRESS= MODULENAME= OUTPUTS= RESET-WARNINGS RESETCPU RESTOREFACTORYPARAMETERS RESTOREUSERPARAMETERS RS232CONFIG= SAVEFACTORYPARAMETERS SAVEUSERPARAMETERS SUBNETMASK= TCPTIMEOUT= WARNINGS=" write 10.0.0.1 ""
check "RESTOREFACTORYPARAMETERS RESTOREUSERPARAMETERS" write 10.0.0.1 rest
check "RESET-WARNINGS RESETCPU" write 10.0.0.1 RESET
check "scan transfer" i2c 10.0.0.1 ""
check "" read 10.0.0.1 --timeout-ms ""
# Interface names from the system: loopback is always there.
check "lo" scan --interface lo

if [ $failures -ne 0 ]; then
  echo "$failures completion checks failed"
  exit 1
fi
echo "all completion checks passed"
