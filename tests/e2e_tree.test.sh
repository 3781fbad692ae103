#!/usr/bin/env bash
# ferry s DIR between two ferrys over the simulated cable: a tree with
# nested and empty directories, its symbolic links left, each file's time;
# hostile paths from a test peer (tools/ferry-paths) kept inside DOWNDIR, and
# a symbolic link planted there not gone through; against the original
# protocol a directory is refused as before.
# Usage: bash e2e_tree.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
paths_peer=$(cd "$1" && pwd)/tools/ferry-paths

tree() {
  mkdir -p "$work/send/t/a/b/c" "$work/send/t/empty/inner" "$work/send/t/z"
  sample "$work/send/t/a/b/c/deep.bin" 3000
  echo text >"$work/send/t/a/note.txt"
  : >"$work/send/t/z/nothing"
  sample "$work/send/t/top.bin" 500
  chmod +x "$work/send/t/top.bin"
  touch -d '2010-05-06 07:08:09' "$work/send/t/a/note.txt"
  mkdir -p "$work/outside"
  echo secret >"$work/outside/secret"
  ln -s "$work/outside" "$work/send/t/a/linked-dir"
  ln -s "$work/outside/secret" "$work/send/t/linked-file"
}
# What a tree holds: each entry with its type, execute bit and, for files,
# contents and time.
listing() {
  (cd "$1" && find . -mindepth 1 | sort | while read -r p; do
    if [ -L "$p" ]; then echo "$p link"
    elif [ -d "$p" ]; then echo "$p dir"
    else echo "$p $( [ -x "$p" ] && echo x || echo -) $(md5sum <"$p" | cut -c1-8) $(stat -c %Y "$p")"; fi
  done)
}

# The tree arrives whole, without its links; both ends exit 0 (the links
# were not named, so not counted as files not sent).
fresh
tree
pair tree r "s t" --baud 0
check "tree: statuses" is "$(statuses tree)" "0 0"
want=$(listing "$work/send/t" | grep -v ' link$')
check "tree: every directory and file, as it was" is "$(listing "$work/recv/down/t")" "$want"
check "tree: nothing beside it" is "$(ls "$work/recv/down")" t
check "tree: the links were not followed" lacks "$work/tree.recv" secret
check "tree: the sender says a link is not sent" has "$work/tree.send" '"t/a/linked-dir" is a symbolic link: not sent'
check "tree: the receiver names paths in the tree" has "$work/tree.recv" '"down/t/a/b/c/deep.bin" (binary:3256bytes)'

# Against the original protocol, a directory is refused as it always was:
# the sender asks about it, and with no one to answer skips it.
fresh
tree
pair plain rp "s t" --baud 0
check "original: statuses" is "$(statuses plain)" "0 251"
check "original: refused" has "$work/plain.send" '"t" is a directory'
check "original: nothing arrived" is "$(ls "$work/recv/down")" ""

# Hostile paths from the test peer: every part sanitized, empty ones left
# out, nothing outside DOWNDIR; dot names below the tree's first part stay,
# but never as "." or "..".
fresh
mkdir -p "$work/send/t"
for i in 1 2 3 4 5 6 7; do echo "file $i" >"$work/send/t/$i"; done
S_BIN=$paths_peer S_ENV="FERRY_TEST_PATHS='t|../../escape|/etc/abs|a//b/./c|.hidden/-rf|../../..|x/../../up|t/.git/../.x'" \
  pair hostile r "s t" --baud 0
check "hostile: statuses" is "$(statuses hostile)" "0 0"
# path sent  where it must land (under DOWNDIR)  contents
while read -r sent want from; do
  check "hostile: $sent lands as $want" same "$work/send/t/$from" "$work/recv/down/$want"
done <<'TABLE'
../../escape  _./_./escape  1
/etc/abs      etc/abs       2
a//b/./c      a/b/_/c       3
.hidden/-rf   _hidden/_rf   4
../../..      _./_./_.      5
x/../../up    x/_./_./up    6
t/.git/../.x  t/.git/_./.x  7
TABLE
check "hostile: nothing outside DOWNDIR" is "$(cd "$work" && find . -name escape -o -name up -o -name abs | grep -v '^./recv/down/' || true)" ""

# A symbolic link planted in DOWNDIR, where the tree has a directory, is not
# gone through: each entry under it is refused with the reason, and nothing
# lands beyond it.
fresh
mkdir -p "$work/send/t/sub" "$work/outside"
rm -f "$work/outside/"*
echo data >"$work/send/t/sub/f"
ln -s "$work/outside" "$work/recv/down/t"
pair planted r "s t" --baud 0
check "planted: statuses" is "$(statuses planted)" "251 251"
check "planted: with the reason" has "$work/planted.send" \
  "the receiver could not create it: a part of its path is there and is not a directory"
check "planted: nothing went through the link" is "$(ls "$work/outside")" ""

finish
