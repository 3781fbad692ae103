#!/usr/bin/env bash
# ferry s DIR with a directory whose names do not fit the sender's room for
# names at once (64 KiB of them): the screen says it is read in parts, and
# every file still goes, in byte order as ever.
# Usage: bash e2e_tree_names.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"

fresh
mkdir -p "$work/send/t"
long=$(printf 'n%.0s' $(seq 190))
# Made in no order of their names.
for i in $(seq 0 399); do
  : >"$work/send/t/$long$(( (i * 7) % 400 + 1000 ))"
done
echo small >"$work/send/t/a"
pair parts r "s t" --baud 0
check "parts: statuses" is "$(statuses parts)" "0 0"
check "parts: the screen says so" has "$work/parts.send" '"t" has more names than fit at once: read in parts'
check "parts: every file arrived" is "$(ls "$work/recv/down/t" | wc -l)" 401
check "parts: as it was" same "$work/send/t/a" "$work/recv/down/t/a"
sent_order=$(grep -o "n\{190\}[0-9]*" "$work/parts.send" | uniq)
check "parts: in byte order, each once" is "$sent_order" "$(cd "$work/send/t" && ls | grep '^n' | LC_ALL=C sort)"
finish
