#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when anything is
# missing. With "i686", also what runs the 32-bit build: 32-bit Wine, from the
# i386 architecture, and the qemu-user emulator of bookworm-backports.
set -euo pipefail

packages=(cmake make git zip unzip openssl osslsigncode g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev tmux)
backports=()
if [ "${1:-}" = i686 ]; then
  packages+=(g++-mingw-w64-i686-posix wine32:i386)
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  # Bookworm's own emulator (7.2) spends three to four minutes in each start
  # of 32-bit Wine, over a hundred thousand mmap calls while Wine reserves
  # its address space; the emulator of bookworm-backports (10.0) starts the
  # same program in a second or two.
  emulator_version=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || true)
  if [ -z "$emulator_version" ] || dpkg --compare-versions "$emulator_version" lt 1:10; then
    backports=(qemu-user-static qemu-user qemu-user-binfmt)
  fi
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#backports[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]} ${backports[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#backports[@]} -gt 0 ] && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d; then
    printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
      > /etc/apt/sources.list.d/bookworm-backports.sources
  fi
  apt-get update
  # Only the named packages come from backports; everything else stays
  # bookworm's own.
  apt-get install -y --no-install-recommends "${missing[@]}" "${backports[@]/%//bookworm-backports}"
fi
