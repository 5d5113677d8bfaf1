#!/usr/bin/env bash
# Installs what the tests need, checks the format of the C++ files and that every file
# compiles with GCC (scripts/check_gcc_syntax.py), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors) and runs every test, and the tests
# labelled "threads" once more on two CPUs; then builds with
# ThreadSanitizer and runs the tests labelled "threads" again.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every C++ file as .clang-format says; a file that differs fails CI before the builds.
bash scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Many tests wait on peers part of the time: one more test than cores keeps them busy.
# (Not under ThreadSanitizer: its tests are several times slower, and on 2 cores a third
# one pushed the relay's TLS handshakes past their time limit.)
test_jobs=$((jobs + 1))
# Every translation unit (product, tests, tools, benchmarks, fuzz targets) through GCC's
# front end without precompiled headers, warnings as errors: the builds below use clang and
# precompiled headers, a developer's plain build GCC and none.
CC=gcc CXX=g++ cmake -S . -B build-gcc-syntax -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKD_BUILD_BENCH=ON -DKD_PCH=OFF -DKD_WERROR=ON
python3 scripts/check_gcc_syntax.py build-gcc-syntax -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DKD_BUILD_BENCH=OFF -DKD_WERROR=ON
cmake --build build-asan -j "$jobs"
bash scripts/install-peers.sh build-asan
ctest --test-dir build-asan --output-on-failure -j "$test_jobs" "$@"

# The tests assert what the code decides, not the machine's shape: the "threads" tests run
# once more held to two CPUs (the first two this process may use, as `taskset -c 0,1` on
# an unrestricted machine), where a count taken from the machine instead of the CPUs the
# process may use shows.
two_cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
taskset -c "$two_cpus" ctest --test-dir build-asan --output-on-failure -j 2 -L threads "$@"

# Only the test files labelled "threads", and what their programs need.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DKD_BUILD_BENCH=OFF -DKD_TEST_LABELS_ONLY=threads -DKD_WERROR=ON
cmake --build build-tsan -j "$jobs" --target kd_tests
bash scripts/install-peers.sh build-tsan
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads "$@"
