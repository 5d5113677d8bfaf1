#!/usr/bin/env bash
# Builds the Debian package: a Release build (build-release/, as scripts/setup.sh makes
# it), then a .deb through CPack (packaging/CMakeLists.txt: stripped programs, library
# dependencies from dpkg-shlibdeps, maintainer scripts that reload systemd and enable
# the helper's socket). Prints the package's path; runs lintian on it when installed.
# Usage: scripts/package.sh [build arguments, e.g. -j 3]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v dpkg-shlibdeps >/dev/null || bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF >/dev/null
cmake --build build-release "$@"
out=build-release/package
rm -rf "$out"
cpack --config build-release/CPackConfig.cmake -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
deb=$(ls "$out"/kestreldisk_*.deb)
if command -v lintian >/dev/null; then
  lintian --info "$deb" || true
fi
echo "$(pwd)/$deb"
