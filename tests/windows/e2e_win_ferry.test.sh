#!/usr/bin/env bash
# ferry.exe under wine against the Linux ferry over the simulated cable
# (its end relayed to TCP on the loopback): both directions, in the fast
# mode and the original protocol (p); files byte for byte, a Japanese name
# (UTF-16 on the Windows side, the same name in UTF-8 on Linux), a tree, and
# text mode (CR LF on the Windows disk, LF on Linux).
# Usage: bash e2e_win_ferry.test.sh WINDOWS_BUILD SOURCE_DIR LINUX_BUILD
. "$(dirname "$0")/win_lib.sh" "$@"

soft=ソフト.TXT
deep=日本語
files=$work/files
mkdir -p "$files/tree/$deep/empty" "$files/tree/sub"
sample "$files/data.bin" 30000
: >"$files/empty.bin"
printf 'PC-98 %s\n' $(seq 300) >"$files/$soft"
echo one >"$files/tree/sub/a.txt"
sample "$files/tree/$deep/$soft" 5000
printf 'line one\nline two\n\nend\n' >"$files/unix.txt"
printf 'line one\r\nline two\r\n\r\nend\r\n' >"$files/dos.txt"

# ---- --help names this platform's lines ----------------------------------------
help=$(wine "$FERRY_EXE" --help 2>/dev/null | tr -d '\r')
check "--help: the forms of a line here" has <(echo "$help") '  FERRY_LINE     the line: COMn (default COM1), '
check "--help: no device path, no lock files" is "$(echo "$help" | grep -c 'ttyS0\|FERRY_LOCK_DIR')" 0

# The Linux end converts names between its UTF-8 and the wire's Shift-JIS
# whatever this machine's locale.
linux_env="FERRY_CHARSET=UTF-8"

# ---- Files and a tree, both directions, both protocols --------------------------
# name | receiver | sender | options of both
while IFS='|' read -r name recv send opt; do
  fresh
  cp -r "$files/data.bin" "$files/empty.bin" "$files/$soft" "$files/tree" "$work/send/"
  what="data.bin empty.bin $soft"
  [ "$opt" = p ] || what="$what tree"  # the original protocol sends no directory
  R_ENV="DOWNDIR=down $([ "$recv" = linux ] && echo "$linux_env")" S_ENV="$([ "$send" = linux ] && echo "$linux_env")" \
    wpair "$name" "$recv r$opt" "$send s$opt $what" --baud 0
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  for f in data.bin empty.bin "$soft"; do
    check "$name: $f arrives as it was" same "$work/send/$f" "$work/recv/down/$f"
  done
  if [ "$opt" != p ]; then
    check "$name: the tree arrives as it was" diff -r "$work/send/tree" "$work/recv/down/tree"
  fi
  check "$name: the sender's end of the transfer" has "$work/$name.send" 'End of Transfer'
done <<'EOF_CASES'
windows sends, fast mode|linux|win|
windows sends, original protocol|linux|win|p
windows receives, fast mode|win|linux|
windows receives, original protocol|win|linux|p
EOF_CASES

# ---- Text mode ---------------------------------------------------------------------
# name | receiver | sender | options | the file sent | what arrives
while IFS='|' read -r name recv send opt sent want; do
  fresh
  cp "$files/$sent" "$work/send/note.txt"
  R_ENV="DOWNDIR=down" wpair "$name" "$recv r$opt" "$send st$opt note.txt" --baud 0
  check "$name: statuses" is "$(statuses "$name")" "0 0"
  check "$name: the line ends of the receiver's disk" same "$files/$want" "$work/recv/down/note.txt"
done <<'EOF_CASES'
text to windows, fast mode|win|linux||unix.txt|dos.txt
text to windows, original protocol|win|linux|p|unix.txt|dos.txt
text from windows, fast mode|linux|win||dos.txt|unix.txt
text from windows, original protocol|linux|win|p|dos.txt|unix.txt
EOF_CASES

finish
