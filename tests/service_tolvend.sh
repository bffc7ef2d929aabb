#!/bin/sh
# SPDX-License-Identifier: MIT
# A server for the service test, installed there as tolvend. While
# /etc/tolvend-test-fail exists it ends at once with status 3. Otherwise it
# serves until SIGTERM, then takes a moment to shut down, saying when the
# shutdown begins and when it is complete, so that a stop that cut it short
# shows in the journal.
if [ "$#" -ne 2 ] || [ "$1" != -k ]; then
  echo "usage: tolvend -k KEY" >&2
  exit 2
fi
if [ -e /etc/tolvend-test-fail ]; then
  echo "tolvend (test): failing on purpose"
  exit 3
fi
stop=
trap 'stop=1' TERM
echo "tolvend (test): serving with a key of ${#2} bytes"
until [ -n "$stop" ]; do
  sleep 5 &
  idle=$!
  wait "$idle" # returns early when the trap ran
done
kill "$idle" 2>/dev/null
echo "tolvend (test): termination received, shutting down"
sleep 1
echo "tolvend (test): shutdown complete"
exit 0
