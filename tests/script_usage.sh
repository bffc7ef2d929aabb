#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scripts' command lines: each script of tools/, bench/run and .ci/run
# prints its usage (a first line "usage: SCRIPT ...") on standard output and
# ends with 0 for -h and for --help, and refuses an unknown argument, a
# missing or an extra one and a bad number with one line naming the problem
# and then the same usage on standard error, and status 2. It refuses them
# before it installs, builds or starts anything: what would do that is, on
# the scripts' PATH, a stand-in that marks the case failed when it is run.
# Usage: script_usage.sh CHECKOUT
set -uo pipefail
checkout=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The heavy programs, each a stand-in that notes its call and fails.
mkdir "$work/bin"
for program in apt-get sudo npm cmake cpack ctest ninja clang++ gcc g++ unshare setpriv nsenter \
               mmdebstrap systemd-nspawn podman lintian dpkg-buildpackage rpmbuild mount; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\nexit 99\n' "$program" "$work/called" > "$work/bin/$program"
  chmod +x "$work/bin/$program"
done

# Each script, with how it is run (.ci/run as CI runs it), and the cases it
# refuses: its arguments and a text that the line naming the problem holds.
# Every script takes an unknown option among them.
scripts=(tools/arm64-check tools/debian-check tools/demo tools/fuzz tools/install-deps
         tools/package-check tools/reproducible-check tools/rpm-check tools/systemd-check
         tools/soak tools/test tools/test-unprivileged tools/with-own-run bench/run .ci/run)
refusals=(
  # script|arguments|what the line names
  "tools/arm64-check|extra|extra"
  "tools/debian-check|--compare-with|DEB"
  "tools/debian-check|--compare-with a.deb b.deb|b.deb"
  "tools/debian-check|a.deb|a.deb"
  "tools/demo|extra|extra"
  "tools/fuzz|0|SECONDS"
  "tools/fuzz|-5|SECONDS"
  "tools/fuzz|15s|SECONDS"
  "tools/fuzz|1000000000|SECONDS"
  "tools/fuzz|15 15|15 15"
  "tools/install-deps|--build --first|--build --first"
  "tools/install-deps|--build extra|extra"
  "tools/package-check|extra|extra"
  "tools/reproducible-check|extra|extra"
  "tools/rpm-check|--with-tests extra|extra"
  "tools/systemd-check|--prepare extra|extra"
  "tools/soak|--rounds 0|--rounds"
  "tools/soak|--rounds|--rounds"
  "tools/soak|--only zfs|zfs"
  "tools/soak|--lease 9s|--lease"
  "tools/soak|power-cut extra|extra"
  "tools/test|extra|extra"
  "tools/test-unprivileged||BUILD-DIR"
  "tools/test-unprivileged|build/dev build/asan|build/asan"
  "tools/with-own-run||COMMAND"
  "bench/run|0|REPETITIONS"
  "bench/run|ten|REPETITIONS"
  "bench/run|10 no-such-revision|no-such-revision"
  "bench/run|10 HEAD extra|extra"
  ".ci/run|extra|extra"
)
for script in "${scripts[@]}"; do
  refusals+=("$script|--no-such-option|--no-such-option")
done

failures=0
failed() { echo "FAIL $*"; failures=$((failures + 1)); }
# run SCRIPT ARGUMENT...: runs the script from the checkout's top, its
# output in $work/out and $work/err, and sets $status.
run() {
  local script=$1 how=()
  shift
  [ "$script" != .ci/run ] || how=(bash)
  : > "$work/called"
  (cd "$checkout" && PATH="$work/bin:$PATH" "${how[@]}" "$script" "$@") \
    > "$work/out" 2> "$work/err" < /dev/null
  status=$?
  if [ -s "$work/called" ]; then
    failed "$script $*: ran $(paste -sd, "$work/called")"
  fi
}

# Every script of tools/ has its place above.
while IFS= read -r script; do
  [[ " ${scripts[*]} " == *" $script "* ]] || failed "$script is not in this test's table"
done < <(cd "$checkout" && find tools -type f -perm -u+x | sort)

declare -A usages
for script in "${scripts[@]}"; do
  for help in -h --help; do
    run "$script" "$help"
    if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
      failed "$script $help: status $status, standard error: $(head -c 300 "$work/err")"
    elif [[ "$(head -n 1 "$work/out")" != "usage: $script"* ]]; then
      failed "$script $help: the usage does not begin with 'usage: $script': $(head -n 1 "$work/out")"
    elif [ -n "${usages[$script]:-}" ] && [ "${usages[$script]}" != "$(cat "$work/out")" ]; then
      failed "$script: -h and --help print different usages"
    else
      usages[$script]=$(cat "$work/out")
      echo "ok   $script $help"
    fi
  done
done

for refusal in "${refusals[@]}"; do
  IFS='|' read -r script arguments named <<< "$refusal"
  read -ra arguments <<< "$arguments"
  run "$script" "${arguments[@]}"
  problem=$(head -n 1 "$work/err")
  if [ "$status" -ne 2 ]; then
    failed "$script ${arguments[*]}: status $status, not 2; standard error: $(head -c 300 "$work/err")"
  elif [ -s "$work/out" ]; then
    failed "$script ${arguments[*]}: printed on standard output: $(head -c 300 "$work/out")"
  elif [[ $problem != *"$named"* ]]; then
    failed "$script ${arguments[*]}: the first line does not name '$named': $problem"
  elif [ "$(tail -n +2 "$work/err")" != "${usages[$script]:-}" ]; then
    failed "$script ${arguments[*]}: the usage does not follow the first line: $(tail -n +2 "$work/err" | head -c 300)"
  else
    echo "ok   $script ${arguments[*]}: $problem"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
