#!/usr/bin/env bash
# Names and trees between two ferrys in the fast mode: the exact name and
# the tree path go in UTF-8, each end converting from and to its own
# charset (and passing the bytes where it converts nothing); a name too long
# for the receiver is cut to fit, keeping its extension and apart from
# another cut alike; dot names inside a tree stay; "ferry s ." sends the
# current directory as a tree named after it; the read and execute bits of
# group and others arrive, under the receiver's umask.
# Usage: bash e2e_names_fast.test.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/e2e_lib.sh" "$1"
bare=$(cd "$1" && pwd)/tools/ferry-bare
command -v iconv >/dev/null || { echo "no iconv"; exit 1; }
euc() { printf '%s' "$1" | iconv -f UTF-8 -t EUC-JP; }

soft=ソフト.TXT
deep=日本語
# ---- Charsets ---------------------------------------------------------------
# An EUC-JP sender and a UTF-8 receiver, a file and a tree: the names arrive
# in UTF-8, the ':' that the header could not carry included.
fresh
echo one >"$work/send/$(euc "$soft")"
echo two >"$work/send/12:30.log"
mkdir -p "$work/send/t/$(euc "$deep")"
echo three >"$work/send/t/$(euc "$deep")/$(euc "$soft")"
S_ENV="FERRY_CHARSET=EUC-JP" R_ENV="FERRY_CHARSET=UTF-8 DOWNDIR=down" \
  pair euc_utf8 r "s $(euc "$soft") 12:30.log t" --baud 0
check "EUC-JP to UTF-8: statuses" is "$(statuses euc_utf8)" "0 0"
check "EUC-JP to UTF-8: the file" same "$work/send/$(euc "$soft")" "$work/recv/down/$soft"
check "EUC-JP to UTF-8: the exact name" same "$work/send/12:30.log" "$work/recv/down/12:30.log"
check "EUC-JP to UTF-8: the tree" same "$work/send/t/$(euc "$deep")/$(euc "$soft")" "$work/recv/down/t/$deep/$soft"

# The other way: the names arrive in EUC-JP.
fresh
echo one >"$work/send/$soft"
mkdir -p "$work/send/t/$deep"
echo three >"$work/send/t/$deep/$soft"
S_ENV="FERRY_CHARSET=UTF-8" R_ENV="FERRY_CHARSET=EUC-JP DOWNDIR=down" pair utf8_euc r "s $soft t" --baud 0
check "UTF-8 to EUC-JP: statuses" is "$(statuses utf8_euc)" "0 0"
check "UTF-8 to EUC-JP: the file" same "$work/send/$soft" "$work/recv/down/$(euc "$soft")"
check "UTF-8 to EUC-JP: the tree" same "$work/send/t/$deep/$soft" "$work/recv/down/t/$(euc "$deep")/$(euc "$soft")"

# A receiver that converts nothing (no charset table) keeps the UTF-8 bytes
# as they came.
fresh
echo one >"$work/send/$(euc "$soft")"
full=$ferry
ferry=$bare  # the receiver's end
S_ENV="FERRY_CHARSET=EUC-JP" S_BIN=$full pair to_bare r "s $(euc "$soft")" --baud 0
ferry=$full
check "to a bare receiver: statuses" is "$(statuses to_bare)" "0 0"
check "to a bare receiver: the UTF-8 bytes" same "$work/send/$(euc "$soft")" "$work/recv/down/$soft"

# ---- A name too long for the receiver -----------------------------------------
# 250 bytes of UTF-8: "down/NAME.part" would pass 255 bytes. Two such names
# that differ only past the cut arrive apart, each with its extension, and
# the screen says so.
fresh
stem=$(printf 'あ%.0s' $(seq 80))
for i in 1 2; do echo "long $i" >"$work/send/${stem}abcde$i.txt"; done
pair long r "s ${stem}abcde1.txt ${stem}abcde2.txt" --baud 0
check "long: statuses" is "$(statuses long)" "0 0"
check "long: two files" is "$(ls "$work/recv/down" | wc -l)" 2
check "long: the screen says so" has "$work/long.recv" '..The name is too long to keep here: cut to "'
for i in 1 2; do
  got=$(grep -l "^long $i\$" "$work/recv/down/"* | xargs -n1 basename)
  check "long $i: cut to fit, with its extension" is "$(printf '%s' "$got" | LC_ALL=C sed 's/-[0-9a-f]\{8\}\./-HASH./')" \
    "$(printf 'あ%.0s' $(seq 77))-HASH.txt"
  check "long $i: 245 bytes at most" test "$(printf '%s' "$got" | wc -c)" -le 245
done
# 246 'a' and ".txt": longer than any header can hold, so only the fast
# mode's exact name carries it, and the sender says nothing of it.
fresh
ascii=$(printf 'a%.0s' $(seq 246)).txt
echo plain >"$work/send/$ascii"
pair ascii r "s $ascii" --baud 0
check "longer than a header: statuses" is "$(statuses ascii)" "0 0"
check "longer than a header: the sender opens it" lacks "$work/ascii.send" 'Cannot open'
check "longer than a header: the rule's example" same "$work/send/$ascii" \
  "$work/recv/down/$(printf 'a%.0s' $(seq 232))-e504f97d.txt"
# To the original program such a name is refused as before.
S_ENV= pair ascii_plain rp "s $ascii" --baud 0
check "longer than a header, original protocol: statuses" is "$(statuses ascii_plain)" "0 251"
check "longer than a header, original protocol: why" has "$work/ascii_plain.send" 'name too long to send'

# In a tree the room is what the tree's directories leave: "t/sub/" and a
# 241-byte name fit the path field, but not "down/t/sub/NAME.part".
fresh
mkdir -p "$work/send/t/sub"
leaf=$(printf 'あ%.0s' $(seq 78))abc.txt
echo deep >"$work/send/t/sub/$leaf"
pair long_tree r "s t" --baud 0
check "long in a tree: statuses" is "$(statuses long_tree)" "0 0"
got=$(ls "$work/recv/down/t/sub")
check "long in a tree: cut to fit" is "$(printf '%s' "$got" | LC_ALL=C sed 's/-[0-9a-f]\{8\}\./-HASH./')" \
  "$(printf 'あ%.0s' $(seq 75))-HASH.txt"
check "long in a tree: the file" same "$work/send/t/sub/$leaf" "$work/recv/down/t/sub/$got"

# ---- Trees --------------------------------------------------------------------
# Dot names inside the tree stay; the permission bits of group and others
# arrive, never setuid, setgid, sticky or write for them, under the umask.
tree() {
  mkdir -p "$work/send/proj/.git/objects" "$work/send/proj/src"
  echo conf >"$work/send/proj/.git/config"
  echo hid >"$work/send/proj/src/.hidden"
  # name mode
  while read -r f m; do
    echo "$f" >"$work/send/proj/$f"
    chmod "$m" "$work/send/proj/$f"
  done <<'MODES'
run.sh 755
setuid 4755
shared 666
private 600
readonly 444
owner.x 700
MODES
}
modes() { (cd "$1" && for f in run.sh setuid shared private readonly owner.x; do echo "$f $(stat -c %a "$f")"; done); }

fresh
tree
pair dots r "s proj" --baud 0
check "tree: statuses" is "$(statuses dots)" "0 0"
check "tree: .git stays" same "$work/send/proj/.git/config" "$work/recv/down/proj/.git/config"
check "tree: an empty directory under it" test -d "$work/recv/down/proj/.git/objects"
check "tree: .hidden stays" same "$work/send/proj/src/.hidden" "$work/recv/down/proj/src/.hidden"
check "tree: nothing with _" is "$(cd "$work/recv/down" && find . -name '_*')" ""
# sent  arrives (umask 022)
check "tree: the permission bits" is "$(modes "$work/recv/down/proj")" "run.sh 755
setuid 755
shared 644
private 600
readonly 644
owner.x 700"

fresh
tree
R_ENV="umask 077; DOWNDIR=down" pair umask r "s proj" --baud 0
check "umask 077: statuses" is "$(statuses umask)" "0 0"
check "umask 077: the permission bits" is "$(modes "$work/recv/down/proj")" "run.sh 700
setuid 700
shared 600
private 600
readonly 600
owner.x 700"

# ferry s . in the tree's directory: its contents, under its own name; so
# does "..".
fresh
tree
S_ENV="cd proj &&" pair here r "s ." --baud 0
check "s .: statuses" is "$(statuses here)" "0 0"
check "s .: the tree named after it" same "$work/send/proj/.git/config" "$work/recv/down/proj/.git/config"
check "s .: only the tree" is "$(ls "$work/recv/down")" proj
fresh
tree
S_ENV="cd proj/src &&" pair up r "s .." --baud 0
check "s ..: statuses" is "$(statuses up)" "0 0"
check "s ..: the tree named after it" same "$work/send/proj/run.sh" "$work/recv/down/proj/run.sh"

finish
