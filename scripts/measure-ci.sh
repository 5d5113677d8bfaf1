#!/usr/bin/env bash
# Measures what CI costs: clones the committed HEAD into a fresh folder and runs
# `bash .ci/run` there with ccache off, under /usr/bin/time -v. Prints the CPU seconds
# (user + system), the wall time and the peak memory, and keeps the run's output and
# ninja's step log (.ninja_log of both builds) in the folder it names.
# Usage: scripts/measure-ci.sh [--cores N]   (N: run on the first N cores only, via taskset)
set -euo pipefail
cd "$(dirname "$0")/.."
cores=""
if [ "${1:-}" = "--cores" ]; then cores=${2:?usage: measure-ci.sh [--cores N]}; fi

out=$(mktemp -d "${TMPDIR:-/tmp}/kd-ci-measure.XXXXXX")
git clone -q . "$out/clone"
commit=$(git -C "$out/clone" rev-parse --short HEAD)
pin=()
if [ -n "$cores" ]; then pin=(taskset -c "0-$((cores - 1))"); fi

echo "measuring $commit in $out/clone${cores:+ on $cores cores}; output in $out/run.log"
status=0
(cd "$out/clone" && CCACHE_DISABLE=1 CI=true "${pin[@]}" /usr/bin/time -v -o "$out/time.txt" bash .ci/run) \
  >"$out/run.log" 2>&1 </dev/null || status=$?

cp "$out/clone/build-asan/.ninja_log" "$out/ninja-asan.log" 2>/dev/null || true
cp "$out/clone/build-tsan/.ninja_log" "$out/ninja-tsan.log" 2>/dev/null || true
awk -F': ' -v commit="$commit" -v cores="${cores:-$(nproc)}" -v status="$status" '
  /User time/ {user = $2} /System time/ {sys = $2} /Elapsed \(wall clock\)/ {wall = $2}
  /Maximum resident/ {rss = $2}
  END {printf "commit %s, %s cores, exit %s: %.0f CPU s (user %.0f + system %.0f), wall %s, peak RSS %.1f GB\n",
       commit, cores, status, user + sys, user, sys, wall, rss / 1048576}' "$out/time.txt"
grep -E "tests passed|tests failed" "$out/run.log" || true
exit "$status"
