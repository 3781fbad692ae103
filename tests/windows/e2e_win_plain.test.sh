#!/usr/bin/env bash
# ferry.exe under wine against the test peer of the original protocol
# (tools/ferry-plain: every mend off, the fast mode never offered), both
# directions: files byte for byte, and a Japanese name, UTF-16 on the Windows
# side, that travels in Shift-JIS (a peer that converts nothing keeps those
# bytes as its name) and comes back as the same name.
# Usage: bash e2e_win_plain.test.sh WINDOWS_BUILD SOURCE_DIR LINUX_BUILD
. "$(dirname "$0")/win_lib.sh" "$@"
command -v iconv >/dev/null || { echo "no iconv: skipped"; exit 77; }
sjis() { printf '%s' "$1" | iconv -f UTF-8 -t SHIFT_JIS; }

soft=ソフト.TXT
files=$work/files
mkdir -p "$files"
sample "$files/data.bin" 28000  # past 255 blocks of the seven-bit coding's 106 bytes
printf 'PC-98 %s\n' $(seq 200) >"$files/$soft"

# name | receiver | sender | the peer's charset | the sender's file name | the receiver's
while IFS='|' read -r name recv send charset sent got; do
  fresh
  sent=$(eval "echo \"$sent\"")
  got=$(eval "echo \"$got\"")
  cp "$files/data.bin" "$work/send/"
  cp "$files/$soft" "$work/send/$sent"
  if [ "$recv" = plain ]; then R_ENV="DOWNDIR=down FERRY_CHARSET=$charset"; S_ENV=; else R_ENV="DOWNDIR=down"; S_ENV="FERRY_CHARSET=$charset"; fi
  # Quoted: the second byte of ソ in Shift-JIS is a backslash.
  wpair "$name" "$recv r" "$send s data.bin '$sent'" --baud 0
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: the data" same "$files/data.bin" "$work/recv/down/data.bin"
  check "$name: the Japanese name" same "$files/$soft" "$work/recv/down/$got"
  check "$name: the sender's end of the transfer" has "$work/$name.send" 'End of Transfer'
done <<'EOF_CASES'
windows sends, the peer keeps the bytes of the wire|plain|win|none|$soft|$(sjis "$soft")
windows sends, the peer converts|plain|win|UTF-8|$soft|$soft
windows receives|win|plain|UTF-8|$soft|$soft
windows receives Shift-JIS bytes|win|plain|none|$(sjis "$soft")|$soft
EOF_CASES

finish
