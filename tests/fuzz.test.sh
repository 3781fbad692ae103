#!/usr/bin/env bash
# Every fuzz target over its seed corpus and then for a short bounded run.
# Skipped (status 0, with a message) only where clang or its fuzzer runtime
# is missing.
#   bash tests/fuzz.test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
seconds=${FERRY_FUZZ_SECONDS:-11}
# The fast mode's targets get a small share each, so that the whole run
# takes about as long as it did before they came.
short=(fuzz_fast_receiver fuzz_fast_sender)
short_seconds=$(( seconds / 3 > 0 ? seconds / 3 : 1 ))

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: SKIPPED: clang++ not found (install clang and libclang-rt-dev)"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: SKIPPED: clang++ cannot link a fuzzer (install libclang-rt-dev)"
  exit 0
fi

targets=()
for f in "$src"/tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  case " ${short[*]} " in *" $t "*) ;; *) targets+=("$t") ;; esac
done
FERRY_FUZZ_BUILD="$build/fuzz" bash "$src/tools/fuzz" "$seconds" "${targets[@]}"
FERRY_FUZZ_BUILD="$build/fuzz" bash "$src/tools/fuzz" "$short_seconds" "${short[@]}"
