#!/usr/bin/env bash
# Backs a sample folder (or --folder <path>) up into a new backup vault on a local
# s3rver, encrypted with a generated password that it prints, restores it into a fresh
# folder and compares both trees; prints each step's MB/s and exits non-zero on any
# difference. --keep keeps the sample, the restored tree and s3rver's store. Needs the
# build of scripts/setup.sh.
# Usage: scripts/demo.sh [--folder <path>] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build-release/tools/kd_vault_demo ] || bash scripts/setup.sh
cmake --build build-release --target kd_vault_demo >/dev/null
bash scripts/install-peers.sh build-release >/dev/null
exec build-release/tools/kd_vault_demo --s3rver build-release/peers/node_modules/s3rver/bin/s3rver.js "$@"
