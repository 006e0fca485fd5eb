#!/usr/bin/env bash
# Builds in release mode, runs every benchmark once side by side in a
# sandbox (never the user's own files) and prints the table of ratios;
# writes docs/bench/results.md and docs/bench/threads.png.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKCC_BUILD_BENCH=ON -DKCC_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target kcc_bench
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
mkdir -p "$box/runtime" && chmod 700 "$box/runtime"
env HOME="$box" XDG_CONFIG_HOME="$box/config" XDG_DATA_HOME="$box/data" XDG_RUNTIME_DIR="$box/runtime" \
    TMPDIR="$box" ORX_TARSEL_HOME="$box/tarsel" ORX_OFFICE_HOME="$box/office" ORX_FRAMEWORKS_DIR="$box/frameworks" \
  build-bench/bin/kcc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=${BENCH_MIN_TIME:-0.2} --benchmark_format=console \
    --benchmark_out="$box/results.json" --benchmark_out_format=json
python3 scripts/bench_report.py "$box/results.json" docs/bench
