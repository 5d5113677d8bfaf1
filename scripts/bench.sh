#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; prints each benchmark's median time and
# the ratio of each CStr or KestrelXXX benchmark to the reference it is paired with, as
# median (min-max) over repetitions. Usage: scripts/bench.sh [filter]
# KD_BENCH_REPETITIONS (default 5) sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF >/dev/null
cmake --build build-release >/dev/null
# The backup benchmark's s3rver.
bash scripts/install-peers.sh build-release >/dev/null
for b in build-release/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_filter="${1:-.}" --benchmark_repetitions="${KD_BENCH_REPETITIONS:-5}" \
    --benchmark_format=json 2>/dev/null > "$b.json" || true
  python3 scripts/bench_ratio.py "$b.json"
done
