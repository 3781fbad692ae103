#!/usr/bin/env bash
# No x87 instruction in the MS-DOS build: a PC-98 with an 80386 and no 80387
# has no FPU, and the first such instruction faults there. Builds with
# tools/build-dos (or takes the objects of a build given) and disassembles
# every object as the 16-bit code it is; fails naming the object, the
# routine and each instruction.
#
#   bash no_fpu.test.sh BUILD_DIR SOURCE_DIR [DOS_BUILD_DIR]
#
# Skips (status 77) without a -m16 compiler.
set -euo pipefail
src=$(cd "$2" && pwd)
dos=${3:-}
work=$(mktemp -d -t ferry-nofpu.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ -z "$dos" ]; then
  dos=$work/exe
  if ! "$src/tools/build-dos" "$dos" >"$work/build.log" 2>&1; then
    if grep -q "m16\|multilib\|gnu/stubs-32" "$work/build.log"; then echo "no 16-bit compiler: skipped"; exit 77; fi
    # Objects that compiled are looked at all the same: a link that fails
    # for its size says nothing of the FPU.
    grep -q "compiling failed" "$work/build.log" && { cat "$work/build.log"; exit 1; }
  fi
fi
compgen -G "$dos/obj/*.o" >/dev/null || { echo "no objects in $dos/obj"; exit 1; }

# x87 FILE: each x87 instruction of an object as "ROUTINE: INSTRUCTION".
# Every x87 mnemonic (and fwait) starts with f; past the prefixes objdump
# writes as words of their own (a lone fs among them), nothing else does.
x87() {
  objdump -d -C -M i8086 "$1" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { sub(/^[0-9a-f]+ </, ""); sub(/>:$/, ""); routine = $0; next }
    NF >= 3 {
      n = split($3, word, " ")
      for (i = 1; i < n && word[i] ~ /^([cdefgs]s|data16|data32|addr16|addr32|lock|rep[a-z]*|notrack)$/; ++i) {}
      if (word[i] ~ /^f/ && word[i] != "fs") print routine ": " $3
    }'
}

# The look itself must see what it looks for.
printf 'double scaled(double a, long long b) { return a * b; }\n' >"$work/probe.cpp"
"${CXX:-g++}" -m16 -march=i386 -O2 -c "$work/probe.cpp" -o "$work/probe.o" 2>"$work/probe.log" ||
  { cat "$work/probe.log"; echo "no 16-bit compiler: skipped"; exit 77; }
[ -n "$(x87 "$work/probe.o")" ] || { echo "no_fpu: the look found nothing in a probe that multiplies doubles"; exit 1; }

status=0
for obj in "$dos"/obj/*.o; do
  found=$(x87 "$obj")
  [ -z "$found" ] && continue
  status=1
  echo "x87 instructions in $(basename "$obj"):"
  echo "$found" | sed 's/^/  /'
done
[ $status = 0 ] && echo "ok   no x87 instruction in $(ls "$dos"/obj/*.o | wc -l) DOS objects"
exit $status
