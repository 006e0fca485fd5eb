#!/usr/bin/env bash
# The reliability and security suite, bounded:
#   scripts/reliability.sh            short mode (CI): 30 kills, 20 s of 8 processes
#   scripts/reliability.sh --long [--kills N] [--seconds S]
# Prints one table of what was tried and what held; exits non-zero when
# anything did not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=30
seconds=20
if [ "${1:-}" = "--long" ]; then
  kills=200
  seconds=120
  shift
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--long] [--kills N] [--seconds S]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kcc_reliability kcc kccsdk mdbx_chk
"$build/bin/kcc_reliability" --kills "$kills" --seconds "$seconds"
