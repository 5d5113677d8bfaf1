#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libsqlite3-dev libexpat1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev
  libbz2-dev libminizip-dev libicu-dev libacl1-dev libpng-dev libwxgtk3.2-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev xvfb x11-apps x11-utils xdotool trayer fonts-dejavu-core
  clang clang-format libclang-rt-14-dev nodejs npm python3 gzip bzip2 unzip openssl sqlite3 curl nginx wrk util-linux strace
  cadaver litmus tinyproxy dante-server lintian
  gvfs-daemons gvfs-backends gvfs-fuse davfs2 dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # npm may come with the nodejs build of the machine rather than Debian's package
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" != 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
