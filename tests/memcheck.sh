#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the launcher's main paths under valgrind's memcheck and fails on any
# memory error or leak of the launcher's own (memory still reachable when
# the process ends is not a leak). The server runs untraced.
# Usage: memcheck.sh LAUNCHER FAKE_SERVER
set -uo pipefail
launcher=$1
valgrind=$(command -v valgrind)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$2" "$work/bin/tolvend"

failures=0
check() { # name expected-status behaviour PATH args...
  local name=$1 expected=$2 behaviour=$3 path=$4
  shift 4
  echo "$behaviour" > "$work/bin/behaviour"
  PATH=$path "$valgrind" -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
    --trace-children=no "$launcher" "$@" > "$work/out" 2> "$work/err" < /dev/null
  local status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL $name: status $status, expected $expected"
    sed 's/^/    /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "first start" 0 "exit 0" "$work/bin" -output "$work/key"
check "later start" 0 "exit 0" "$work/bin" -output "$work/key"
check "server fails" 2 "exit 3" "$work/bin" -output "$work/key"
check "server killed" 2 "signal 9" "$work/bin" -output "$work/key"
check "server not found" 2 "exit 0" "" -output "$work/key"
check "missing directory" 2 "exit 0" "$work/bin" -output "$work/missing/key"
check "command-line error" 2 "exit 0" "$work/bin" -bogus
check "help request" 0 "exit 0" "$work/bin" -h
[ "$failures" -eq 0 ]
