#!/usr/bin/env bash
# The reliability and security suite, bounded:
#   scripts/reliability.sh            short mode (CI): 30 kills, 20 s of 8
#                                     processes, crash images from recorded
#                                     write logs, a fixed-seed fuzz run of
#                                     each target from the corpus
#   scripts/reliability.sh --long     200 kills, 120 s of load, 5,000 crash
#                                     images, an hour of open-ended fuzzing
#                                     per target with a fresh seed
#   options (after --long or alone): --kills N --seconds S --images N
#                                     --crash-seed N --fuzz-seconds S
#                                     --fuzz-runs N (0: until the time is up)
#                                     --fuzz-seed N --only SECTION[,SECTION]
# Sections: crash, images, processes, corruption, faults, security, fuzz.
# The fuzz targets need clang (scripts/setup.sh installs it). The seeds in
# use are printed; a run is repeated with the same --crash-seed/--fuzz-seed.
#
# A crash image that fails is printed with its record count, kind and seed,
# and kept with its workload's write log under BUILD/crash-images.
#
# A crash found by fuzzing: its input is kept as
# build-fuzz/artifacts/TARGET-crash-HASH (the table's log says where).
# Copy it to tests/fuzz/corpus/TARGET/crash-WHAT (WHAT: a short name of the
# fault) and commit it with the fix: ctest's FuzzCorpus.TARGET replays every
# file of that folder on every run, in the normal build, so the input is
# the test. Inputs that depend on thread timing stay in the corpus too.
#
# Prints one table of what was tried and what held; exits non-zero when
# anything did not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=30
seconds=20
images=350
crashseed=18
fuzzseconds=240
fuzzruns=6000
fuzzseed=18
only=()
if [ "${1:-}" = "--long" ]; then
  kills=200
  seconds=120
  images=5000
  crashseed=$(( $(date +%s) % 100000 ))
  fuzzseconds=3600
  fuzzruns=0
  fuzzseed=$(( $(date +%s) % 100000 ))
  shift
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --images) images=$2; shift 2 ;;
    --crash-seed) crashseed=$2; shift 2 ;;
    --fuzz-seconds) fuzzseconds=$2; shift 2 ;;
    --fuzz-runs) fuzzruns=$2; shift 2 ;;
    --fuzz-seed) fuzzseed=$2; shift 2 ;;
    --only) only=(--only "$2"); shift 2 ;;
    *) echo "usage: $0 [--long] [--kills N] [--seconds S] [--images N] [--crash-seed N]" \
            "[--fuzz-seconds S] [--fuzz-runs N] [--fuzz-seed N] [--only SECTIONS]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kcc_reliability kcc kccsdk mdbx_chk kcc_crashlog
fuzzargs=()
clangxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -n "$clangxx" ]; then
  clangc=$(command -v clang-14 || command -v clang)
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" \
        -DKCC_BUILD_FUZZ=ON -DKCC_SANITIZE=address,undefined -DKCC_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz --target fuzz_handler fuzz_import
  fuzzargs=(--fuzz-dir "$PWD/build-fuzz/bin" --fuzz-corpus "$PWD/tests/fuzz/corpus"
            --fuzz-artifacts "$PWD/build-fuzz/artifacts" --fuzz-seconds "$fuzzseconds"
            --fuzz-runs "$fuzzruns" --fuzz-seed "$fuzzseed")
  if [ "$fuzzruns" -gt 0 ]; then
    echo "reliability: fuzzing seed $fuzzseed, $fuzzruns inputs per target (at most $fuzzseconds s)" >&2
  else
    echo "reliability: fuzzing seed $fuzzseed, $fuzzseconds s per target" >&2
  fi
else
  echo "reliability: no clang, the fuzz targets are not run" >&2
fi
echo "reliability: crash images seed $crashseed, $images images" >&2
"$build/bin/kcc_reliability" --kills "$kills" --seconds "$seconds" \
  --images "$images" --crash-seed "$crashseed" --crash-keep "$PWD/$build/crash-images" \
  --crash-shim "$PWD/$build/lib/libkcc_crashlog.so" "${fuzzargs[@]}" "${only[@]}"
