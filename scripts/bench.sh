#!/usr/bin/env bash
# Builds in release mode, runs every benchmark side by side in a sandbox
# (never the user's own files), five repetitions of each with the
# repetitions of all benchmarks interleaved at random, and prints the table
# of ratios; writes docs/bench/results.md and docs/bench/threads.png.
#   KCC_BENCH_BEFORE=PATH  also runs the uninit rows with an earlier build's
#                          libkccsdk.so (the "before" row)
#   BENCH_MIN_TIME=S       seconds per repetition (default 0.2; the write-through
#                          benchmarks set 1 s of their own)
# Run it on a quiet machine: the load is recorded with the results.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKCC_BUILD_BENCH=ON -DKCC_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target kcc_bench
box=$(mktemp -d)
trap 'rm -rf "$box"' EXIT
sandboxed() {
  rm -rf "$box/home" && mkdir -p "$box/home/runtime" && chmod 700 "$box/home/runtime"
  local h="$box/home"
  env HOME="$h" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" XDG_RUNTIME_DIR="$h/runtime" \
      TMPDIR="$h" ORX_TARSEL_HOME="$h/tarsel" ORX_OFFICE_HOME="$h/office" ORX_FRAMEWORKS_DIR="$h/frameworks" \
    "$@"
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
sandboxed build-bench/bin/kcc_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
  --benchmark_format=console --benchmark_out="$box/results.json" --benchmark_out_format=json
before=()
if [ -n "${KCC_BENCH_BEFORE:-}" ]; then
  sandboxed build-bench/bin/kcc_bench --kcc_plugin="$KCC_BENCH_BEFORE" --benchmark_filter='Uninit' \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true --benchmark_format=console \
    --benchmark_out="$box/before.json" --benchmark_out_format=json
  before=(--before "$box/before.json")
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 scripts/bench_report.py "$box/results.json" docs/bench "${before[@]}" \
  --load "$load_before before the run, $load_after after it"
