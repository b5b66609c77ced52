#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when anything is missing.
set -euo pipefail

packages=(cmake make g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-posix wine wine64 googletest tmux)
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
