#!/usr/bin/env bash
# How often a damaged line passes its check in each coding (tools/check-escape.cpp).
#
#   tools/check-escape.sh [TRIALS]
#
# TRIALS lines per row (default 2000000). Builds without sanitizers in
# build/check-escape.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/check-escape
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
cmake --build "$build" --target ferry_core -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
"${CXX:-c++}" -std=c++17 -O2 -I"$top" "$top/tools/check-escape.cpp" "$build/libferry_core.a" -o "$build/check-escape"
"$build/check-escape" "${1:-2000000}"
