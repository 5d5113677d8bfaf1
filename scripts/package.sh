#!/usr/bin/env bash
# Builds the Debian package: a Release build of the installed programs in a build folder
# of its own (build-package/, with Debian's hardening flags from dpkg-buildflags), then a
# .deb through CPack (packaging/CMakeLists.txt: programs stripped by packaging/strip.sh,
# library dependencies from dpkg-shlibdeps, maintainer scripts that reload systemd and
# enable the helper's socket, starting nothing), checked by lintian: an error or a warning
# fails the build. Prints the package's path. Usage: scripts/package.sh [build arguments, e.g. -j 3]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v dpkg-shlibdeps >/dev/null && command -v lintian >/dev/null || bash scripts/install-deps.sh package
build=build-package

# Debian's flags (stack protector, fortify, format checks, relro and bind-now), without
# the debug information that CPack strips anyway.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cflags="$CPPFLAGS ${CFLAGS//-g /}"
cxxflags="$CPPFLAGS ${CXXFLAGS//-g /}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF -DKD_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_STRIP="$(pwd)/packaging/strip.sh" >/dev/null
cmake --build "$build" --target kestreldiskmonitor kestreldisk-helper kd_packaging_files "$@"

out=$build/package
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$out"/kestreldisk_*.deb)
# lintian's own exit status fails on errors only; its warnings count as well.
lintian --fail-on error,warning "$deb" >&2 || { echo "lintian found errors or warnings in $deb" >&2; exit 1; }
echo "$(pwd)/$deb"
