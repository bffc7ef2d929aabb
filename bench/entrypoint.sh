#!/bin/sh
# SPDX-License-Identifier: MIT
# The shell entrypoint of the benchmark: what operators write instead of the
# launcher. Usage: entrypoint.sh -output KEYFILE
key_file=/stevorn/var/vantorel.key
[ "$1" = "-output" ] && key_file=$2
if [ ! -e "$key_file" ]; then
    (umask 077 && head -c 48 /dev/urandom | base64 -w0 > "$key_file") || exit 2
fi
key=$(cat "$key_file") || exit 2
echo "read vantorel key success!"
tolvend -k "$key" || exit 2
