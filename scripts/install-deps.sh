#!/usr/bin/env bash
# Installs the Debian packages the project needs for one purpose. Safe to run again:
# packages already present are left alone and apt is not touched at all.
#   demo     what scripts/demo.sh builds and runs: compilers, the libraries, node (s3rver)
#   package  what scripts/package.sh needs: the compilers, the libraries and lintian
#   try      what scripts/try.sh runs: the demo's set, python3, openssl and the X tools of
#            a display of its own
#   all      (the default) everything the build, the tests and try.sh use, peers included
# The peers of the tests that Debian ships as daemons (nginx, tinyproxy, dante-server)
# are installed for their programs only: the tests start them on loopback themselves.
# While apt runs, a policy-rc.d refuses every start, and the units of those just
# installed are disabled afterwards, so that none of them starts now or at the next boot.
# Usage: scripts/install-deps.sh [demo|package|try|all]
# (KD_INSTALL_ROOT, for the script's test, puts policy-rc.d and /run/systemd below it.)
set -euo pipefail

purpose="${1:-all}"

# What configuring and building needs (the libraries CMake requires).
build=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libexpat1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev
  libbz2-dev libminizip-dev libicu-dev libacl1-dev libwxgtk3.2-dev libgtk-3-dev
)
node=(nodejs npm)
# Faster builds of everything: the compile cache and the linker the build takes when present.
speed=(ccache mold)
tests=(
  libpng-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb x11-apps x11-utils xdotool trayer fonts-dejavu-core
  clang clang-format libclang-rt-14-dev python3 gzip bzip2 unzip openssl sqlite3 curl wrk util-linux strace
  cadaver litmus lintian gvfs-daemons gvfs-backends gvfs-fuse davfs2 dbus-daemon
)
# package -> its systemd unit: programs the tests run, daemons Debian would start.
declare -A daemons=([nginx]=nginx.service [tinyproxy]=tinyproxy.service [dante-server]=danted.service)

case "$purpose" in
  demo) packages=("${build[@]}" "${node[@]}") ;;
  package) packages=("${build[@]}" lintian) ;;
  try) packages=("${build[@]}" "${node[@]}" python3 openssl xvfb x11-apps x11-utils xdotool fonts-dejavu-core) ;;
  all) packages=("${build[@]}" "${speed[@]}" "${node[@]}" "${tests[@]}" "${!daemons[@]}") ;;
  *)
    echo "usage: $0 [demo|package|try|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # npm may come with the nodejs build of the machine rather than Debian's package
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

new_daemons=()
for p in "${missing[@]}"; do
  if [ -n "${daemons[$p]+set}" ]; then new_daemons+=("${daemons[$p]}"); fi
done
root="${KD_INSTALL_ROOT:-}"
policy=$root/usr/sbin/policy-rc.d
own_policy=""
if [ ${#new_daemons[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  # 101: "action forbidden"; invoke-rc.d and deb-systemd-invoke start nothing.
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi

"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

if [ -n "$own_policy" ]; then
  "${sudo_cmd[@]}" rm -f "$policy"
  trap - EXIT
fi
if [ ${#new_daemons[@]} -gt 0 ] && [ -d "$root/run/systemd/system" ]; then
  echo "not started, and disabled for boot (the tests run them themselves): ${new_daemons[*]}"
  "${sudo_cmd[@]}" systemctl disable --quiet "${new_daemons[@]}" || true
fi
