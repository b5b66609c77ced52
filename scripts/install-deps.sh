#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when anything is
# missing. With "i686", also what runs the 32-bit build: 32-bit Wine and the
# qemu-user emulator, from the i386 architecture.
set -euo pipefail

packages=(cmake make git zip unzip openssl osslsigncode g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev tmux)
if [ "${1:-}" = i686 ]; then
  packages+=(g++-mingw-w64-i686-posix qemu-user-static wine32:i386)
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
