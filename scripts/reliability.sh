#!/usr/bin/env bash
# The reliability and security suite, bounded:
#   scripts/reliability.sh            short mode (CI): 30 kills, 20 s of 8
#                                     processes, 2 minutes per fuzz target
#   scripts/reliability.sh --long [--kills N] [--seconds S] [--fuzz-seconds S]
# The fuzz targets need clang (scripts/setup.sh installs it).
# Prints one table of what was tried and what held; exits non-zero when
# anything did not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=30
seconds=20
fuzz=120
if [ "${1:-}" = "--long" ]; then
  kills=200
  seconds=120
  fuzz=3600
  shift
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --fuzz-seconds) fuzz=$2; shift 2 ;;
    *) echo "usage: $0 [--long] [--kills N] [--seconds S] [--fuzz-seconds S]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kcc_reliability kcc kccsdk mdbx_chk
fuzzargs=()
clangxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -n "$clangxx" ]; then
  clangc=$(command -v clang-14 || command -v clang)
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" \
        -DKCC_BUILD_FUZZ=ON -DKCC_SANITIZE=address,undefined -DKCC_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz --target fuzz_handler fuzz_import
  fuzzargs=(--fuzz-dir "$PWD/build-fuzz/bin" --fuzz-seconds "$fuzz")
else
  echo "reliability: no clang, the fuzz targets are not run" >&2
fi
"$build/bin/kcc_reliability" --kills "$kills" --seconds "$seconds" "${fuzzargs[@]}"
