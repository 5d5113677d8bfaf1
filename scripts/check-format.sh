#!/usr/bin/env bash
# Checks that every C++ file git tracks is formatted as .clang-format says (clang-format of
# Debian 12, version 14). Usage: scripts/check-format.sh [--fix]
# With --fix the files are rewritten in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z "$format" ]]; then
  echo "check-format: clang-format is not installed (apt-get install clang-format)" >&2
  exit 2
fi
mode=(--dry-run --Werror)
if [[ "${1:-}" == "--fix" ]]; then
  mode=(-i)
fi
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -n 50 -P "$(nproc 2>/dev/null || echo 2)" "$format" "${mode[@]}" --style=file
