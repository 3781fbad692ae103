#!/usr/bin/env bash
# The Windows line's tests (win_line_test.cpp), cross-built with MinGW-w64 and
# run under Wine, with COM5 and COM6 of the Wine prefix the two ends of a pty
# pair that socat keeps: the line under test opens COM5, the test's far end
# COM6.
#
#   bash tests/windows/line.test.sh BUILD_DIR SOURCE_DIR [GTEST_ARGS...]
#
# Builds GoogleTest (from /usr/src/googletest) and the test in
# BUILD_DIR/windows-line once, then only what changed; the Wine prefix is
# made there too on the first run. Without the cross compiler or Wine the
# test says so and is skipped (status 77); without socat the COM port cases
# skip themselves.
set -euo pipefail

build=$(cd "${1:?BUILD_DIR}" && pwd)
src=$(cd "${2:?SOURCE_DIR}" && pwd)
shift 2

cxx=${FERRY_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
for tool in "$cxx" wine; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found"
    exit 77
  fi
done

out=$build/windows-line
mkdir -p "$out/obj"

if [ ! -f "$out/gtest/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$out/gtest" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="${cxx/g++/gcc}" -DBUILD_GMOCK=OFF -DCMAKE_BUILD_TYPE=Release >"$out/gtest.log" 2>&1 ||
    { cat "$out/gtest.log"; exit 1; }
  cmake --build "$out/gtest" -j4 >>"$out/gtest.log" 2>&1 || { cat "$out/gtest.log"; exit 1; }
fi

flags=(-std=c++17 -Wall -Wextra -Werror -O1 -g -I"$src" -I/usr/src/googletest/googletest/include
       -DFERRY_VERSION='"0"')
sources=("$src"/base/*.cpp "$src"/lineio/*.cpp "$src"/win/line_win.cpp "$src"/tests/windows/win_line_test.cpp)
objects=()
for f in "${sources[@]}"; do
  o=$out/obj/$(basename "$(dirname "$f")")_$(basename "$f" .cpp).o
  objects+=("$o")
  # Headers change too: anything newer than the object rebuilds it.
  if [ ! -f "$o" ] || [ -n "$(find "$src/base" "$src/lineio" "$src/packet/channel.h" "$src/win/line_win.h" "$f" \
                               -newer "$o" -name '*.h' -o -newer "$o" -path "$f" 2>/dev/null | head -1)" ]; then
    "$cxx" "${flags[@]}" -c "$f" -o "$o" &
  fi
  while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n; done
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n; done
"$cxx" -o "$out/win_line_test.exe" "${objects[@]}" "$out/gtest/lib/libgtest.a" -static -lws2_32

export WINEPREFIX=$out/prefix WINEDEBUG=-all
[ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1

socat_pid=
cleanup() {
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com6"
}
trap cleanup EXIT
export FERRY_TEST_COM= FERRY_TEST_PEER=
if command -v socat >/dev/null; then
  rm -f "$out/pty-a" "$out/pty-b"
  socat pty,raw,echo=0,link="$out/pty-a" pty,raw,echo=0,link="$out/pty-b" &
  socat_pid=$!
  for _ in $(seq 100); do [ -e "$out/pty-a" ] && [ -e "$out/pty-b" ] && break; sleep 0.05; done
  ln -sfn "$(readlink -f "$out/pty-a")" "$WINEPREFIX/dosdevices/com5"
  ln -sfn "$(readlink -f "$out/pty-b")" "$WINEPREFIX/dosdevices/com6"
  FERRY_TEST_COM=COM5 FERRY_TEST_PEER=COM6
else
  echo "socat not found: the COM port cases skip"
fi
wine "$out/win_line_test.exe" "$@"
