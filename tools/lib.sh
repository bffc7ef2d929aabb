# SPDX-License-Identifier: MIT
# What the scripts in tools/ share, and bench/run and .ci/run with them. A
# script names itself and states its usage once (a first line "usage:
# tools/NAME ARGUMENTS", then a few lines on what it does with them), then
# sources this and hands its arguments to the checks below, before it does
# anything else:
#
#   tool="package check"
#   usage="usage: tools/package-check
#   Builds the Debian package ..."
#   . "$(dirname "$0")/lib.sh"
#   no_arguments "$@"
#
# which moves to the top of the checkout (where the script was called from
# stays in $called_from) and runs, whenever the script ends, every clean-up
# step that it registered with at_exit. A script that a stage of tools/test
# runs ends with a line that sums it up, which that stage takes as its
# result: "TOOL: passed: SUMMARY" (see passed), or, where it ends with
# status 77, "TOOL: skipped: REASON".

called_from=$PWD
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# help_asked ARGUMENT...: where an ARGUMENT is -h or --help, prints the
# usage on standard output and ends the script with status 0.
help_asked() {
  local argument
  for argument in "$@"; do
    case $argument in -h | --help) printf '%s\n' "$usage"; exit 0 ;; esac
  done
}

# refuse PROBLEM: says "TOOL: PROBLEM" and the usage on standard error, and
# ends the script with status 2. For what is wrong with the arguments, said
# before the script does anything.
refuse() {
  printf '%s: %s\n%s\n' "$tool" "$*" "$usage" >&2
  exit 2
}

# no_arguments ARGUMENT...: for a script that takes no argument: -h or
# --help prints the usage, any other argument is refused.
no_arguments() {
  help_asked "$@"
  [ $# -eq 0 ] || refuse "takes no argument, given: $*"
}

# positive_integer NAME VALUE: refuses VALUE, the argument NAME, unless it is
# a positive integer (below a billion, which every use here takes).
positive_integer() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] || refuse "$1 must be a positive integer, not '$2'"
  [ ${#2} -le 9 ] || refuse "$1 must be below 1000000000, not $2"
}

# caller_path PATH: PATH, an argument that may be relative to where the
# script was called from, as an absolute path (which holds at the top of the
# checkout too).
caller_path() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$called_from/$1" ;;
  esac
}

# passed SUMMARY: says "TOOL: passed: SUMMARY", the last line of a script
# that passed, in one line (what tools/test takes as its stage's result).
passed() {
  echo "$tool: passed: $*"
}

# fail MESSAGE: says "TOOL: MESSAGE" on standard error, and ends the script
# with status 1. A script that has more to say of a failure (what a service
# logged last) defines say_more, whose output follows.
fail() {
  echo "$tool: $*" >&2
  [ "$(type -t say_more)" != function ] || say_more >&2 || true
  exit 1
}

# at_exit COMMAND: runs COMMAND (a line of shell) when the script ends, for
# whatever reason, before the steps registered earlier; the script's status
# stays its own.
cleanups=()
at_exit() { cleanups=("$1" "${cleanups[@]}"); }
run_cleanups() {
  local status=$? step
  for step in "${cleanups[@]}"; do
    eval "$step" || true
  done
  exit "$status"
}
trap run_cleanups EXIT

# make_work: a new temporary directory in $work, removed when the script ends.
make_work() {
  work=$(mktemp -d)
  at_exit 'rm -rf "$work"'
}

# build PRESET [CONFIGURE-ARGUMENT...] [-- TARGET...]: configures and builds
# the CMake preset, the targets where named and no others; quietly, but for
# the end of what it said where it failed.
build() {
  local preset=$1 configure=() building log
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  building=(--build --preset "$preset")
  [ $# -le 1 ] || building+=(--target "${@:2}")
  mkdir -p build
  log=build/$preset.build.log
  if ! { cmake --preset "$preset" "${configure[@]}" && cmake "${building[@]}"; } > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the $preset build failed (whole log: $log)"
  fi
}

# lint ARGUMENT...: lintian, with its temporary files (it leaves one behind)
# in $work, and without its line that it runs as root, which CI does: that
# line is no finding.
lint() {
  TMPDIR=$work lintian "$@" 2> >(grep -v 'running with root privileges' >&2)
}

# first_and_later_start LAUNCHER KEY: the launcher's job, as an operator sees
# it. LAUNCHER starts twice on the absent key file KEY, in front of the
# example server that PATH finds, and the output of each start is shown with
# its status and the key file's size, mode and fingerprint, never the key.
# The first start must create a key file of 64 bytes with mode 600, the later
# one must hand the same key on; each must say so on its first line, and its
# server must say that it got a key of 64 bytes. Needs $work.
first_and_later_start() {
  local launcher=$1 key=$2 run status first=""
  [ ! -e "$key" ] || fail "$key is there before the first start"
  for run in first later; do
    case $run in
      first) echo "== first start (no key file yet)" ;;
      later) echo "== later start (the stored key is read back)" ;;
    esac
    status=0
    "$launcher" -output "$key" | tee "$work/$run-start" || status=$?
    [ -f "$key" ] || fail "no key file after the $run start (launcher exit status $status)"
    echo "   launcher exit status $status; key file: $(stat -c '%s bytes, mode %a' "$key"), sha256 $(sha256sum < "$key" | cut -c1-12)..."
    [ "$status" -eq 0 ] || fail "the $run start ended with status $status"
    [ "$(head -n 1 "$work/$run-start")" = "read vantorel key success!" ] || fail "no success line on the $run start"
    grep -q "with a key of 64 bytes" "$work/$run-start" || fail "the server did not get a key of 64 bytes on the $run start"
    [ "$(stat -c '%s %a' "$key")" = "64 600" ] || fail "the key file is not 64 bytes with mode 600"
    [ -n "$first" ] || first=$(sha256sum < "$key")
    [ "$(sha256sum < "$key")" = "$first" ] || fail "the later start changed the key"
  done
}

# hand_aarch64_to_qemu: has the kernel run aarch64 programs through
# qemu-user until the script ends, for aarch64 programs that start aarch64
# programs of their own. As root, it registers a binfmt_misc entry of its own
# for that, even where one exists (the kernel's table is the machine's, and
# an entry that another check of another checkout registered goes when that
# check ends, whether this one is done or not), and removes it at the end;
# as another user, one must be there already. Needs $work.
hand_aarch64_to_qemu() {
  local magic=7f454c460201010000000000000000000200b700 name
  mkdir "$work/binfmt"
  if [ "$(id -u)" -eq 0 ]; then
    mount -t binfmt_misc binfmt_misc "$work/binfmt"
    at_exit 'umount "$work/binfmt"'
    name=tolvend-aarch64-$$
    sed "s/^:qemu-aarch64:/:$name:/" /usr/lib/binfmt.d/qemu-aarch64.conf > "$work/binfmt/register"
    at_exit "echo -1 > '$work/binfmt/$name'"
    echo "registered qemu-aarch64 for aarch64 programs until the check ends"
  elif ! grep -qs "magic $magic" /proc/sys/fs/binfmt_misc/*; then
    fail "no binfmt_misc entry hands aarch64 programs to qemu, and only root may register one"
  fi
}

# make_package PRESET: the preset's Debian package, made anew by cpack from
# its build (which must be there); prints the package's path.
make_package() {
  rm -rf "build/$1/package"
  cpack --preset "$1" >/dev/null
  ls build/"$1"/package/tolvend-launcher_*.deb
}

# ctest_counts LOG: how many tests the CTest run logged in LOG ran, and how
# many of them it skipped: "RAN SKIPPED".
ctest_counts() {
  echo "$(grep -o 'tests failed out of [0-9]*' "$1" | grep -o '[0-9]*$') $(grep -c '(Skipped)' "$1" || true)"
}
