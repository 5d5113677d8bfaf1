#!/usr/bin/env bash
# Backs a sample folder (or --folder <path>) up into a new backup vault on a local
# s3rver, encrypted with a generated password that it prints, restores it into a fresh
# folder and compares both trees; prints each step's MB/s and exits non-zero on any
# difference. --keep keeps the sample, the restored tree and s3rver's store. Builds only
# the demo program (and the libraries it links) in build-release/, the folder of
# scripts/setup.sh.
# Usage: scripts/demo.sh [--folder <path>] [--keep]
set -euo pipefail
# --folder is the caller's: a relative path is taken from the folder the script was run
# in, and one that is not there stops the demo before anything is installed or built.
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --folder | --folder=*)
      if [ "$1" = --folder ]; then
        [ $# -ge 2 ] || { echo "demo.sh: --folder needs a path" >&2; exit 2; }
        folder="$2"
        shift
      else
        folder="${1#--folder=}"
      fi
      case "$folder" in /*) ;; *) folder="$PWD/$folder" ;; esac
      [ -d "$folder" ] || { echo "demo.sh: no folder at $folder" >&2; exit 2; }
      args+=(--folder "$folder")
      ;;
    *) args+=("$1") ;;
  esac
  shift
done
cd "$(dirname "$0")/.."
# Only what the demo builds and runs: the compilers and libraries, and node for s3rver.
bash scripts/install-deps.sh demo
[ -f build-release/CMakeCache.txt ] ||
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF >/dev/null
echo "building kd_vault_demo (the first time takes a few minutes; build-release/demo-build.log)"
if ! cmake --build build-release --target kd_vault_demo >build-release/demo-build.log 2>&1; then
  cat build-release/demo-build.log >&2
  exit 1
fi
bash scripts/install-peers.sh build-release >/dev/null
exec build-release/tools/kd_vault_demo --s3rver build-release/peers/node_modules/s3rver/bin/s3rver.js ${args[@]+"${args[@]}"}
