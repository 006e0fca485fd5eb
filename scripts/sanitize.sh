#!/usr/bin/env bash
# The test suite under sanitizers:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, every test (default)
#   thread   ThreadSanitizer, every test
#   all      both
# Qt is not instrumented; ThreadSanitizer builds therefore use the standard
# C++ locks behind the system's lock types (platform/kcclock.h), and
# tests/tsan.supp lists what remains inside Qt and libmdbx, with the
# reason.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
jobs=${JOBS:-$(nproc)}

run_address() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKCC_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600
}

run_thread() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKCC_SANITIZE=thread >/dev/null
  cmake --build build-tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 900
}

case "$mode" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address; run_thread ;;
  *) echo "usage: $0 [address|thread|all]" >&2; exit 2 ;;
esac
