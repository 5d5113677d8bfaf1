#!/usr/bin/env bash
# Torture runs by hand: the workloads of tests/torture/ for --steps steps of the run of
# --seed, each step killing its worker at a random moment. A failure prints its seed and
# step and the command that replays the run up to it. --scale large: 300 small files and
# a large one of 40 MB (default: the CI round's 40 and 6 MB). --workload: backup (the
# vault: backups, cleanups, restores), writeback (the write-back queue), sync (two-way
# folder sync of two computers, one of them the service with its sync manager) or service
# (the disk manager's scheduled backups), default all four.
# Builds the test program in --build (default build, the Asan build of the README).
# Usage: scripts/torture.sh [--seed N] [--steps N] [--scale ci|large]
#                           [--workload backup|writeback|sync|service] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seed=20261214
steps=8
scale=ci
workload=""
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    --scale) scale="$2"; shift 2 ;;
    --workload) workload="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case "$workload" in
  "") workloads="backup writeback sync service" ;;
  backup | writeback | sync | service) workloads="$workload" ;;
  *) echo "unknown workload $workload" >&2; exit 2 ;;
esac
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DKD_BUILD_BENCH=OFF >/dev/null
nice -n 19 cmake --build "$build" -j 4 --target test_torture >/dev/null
bash scripts/install-peers.sh "$build" >/dev/null
export KD_TEST_SOURCE_DIR="$PWD" KD_TEST_BINARY_DIR="$PWD/$build"
export KD_TORTURE_SEED="$seed" KD_TORTURE_STEPS="$steps" KD_TORTURE_SCALE="$scale"
status=0
for w in $workloads; do
  if [ "$w" = backup ]; then
    filter=VaultTorture.BackupsCleanupsAndRestoresHoldThroughRandomKills
  elif [ "$w" = writeback ]; then
    filter=WriteBackTorture.*
  elif [ "$w" = service ]; then
    filter=ServiceTorture.*
  else
    filter=SyncTorture.*
  fi
  nice -n 19 "$build/tests/torture/test_torture" --gtest_filter="$filter" || status=1
done
exit $status
