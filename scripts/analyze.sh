#!/usr/bin/env bash
# Builds the plug-in with clang and its thread-safety analysis as errors:
# every lock's guarded members and required locks are checked at compile
# time (annotations in platform/kcclock.h).
set -euo pipefail
cd "$(dirname "$0")/.."
clangxx=$(command -v clang++-14 || command -v clang++ || true)
clangc=$(command -v clang-14 || command -v clang || true)
if [ -z "$clangxx" ] || [ -z "$clangc" ]; then
  echo "analyze: clang-14 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
cmake -S . -B build-analyze -G Ninja -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" \
      -DKCC_BUILD_TESTS=OFF -DKCC_THREAD_SAFETY=ON >/dev/null
cmake --build build-analyze --target kccsdk
echo "analyze: the plug-in builds with -Wthread-safety -Werror"
