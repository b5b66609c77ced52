#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when anything is
# missing. With "i686", also what runs the 32-bit build: 32-bit Wine, from the
# i386 architecture, and the qemu-user emulator of bookworm-backports.
set -euo pipefail

packages=(cmake make git zip unzip openssl osslsigncode g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev tmux)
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
# The address from which this machine takes bookworm's own packages (a local
# mirror or a snapshot stays in use for backports too); empty without one.
# Both formats of APT sources: deb822 stanzas and one-line entries.
bookworm_mirror() {
  local stanzas=() lines=() file
  for file in /etc/apt/sources.list.d/*.sources; do [ -f "$file" ] && stanzas+=("$file"); done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ -f "$file" ] && lines+=("$file"); done
  {
    [ ${#stanzas[@]} -eq 0 ] || awk 'BEGIN { RS = "" }
      {
        uri = ""; deb = 0; bookworm = 0; enabled = 1
        count = split($0, fields, "\n")
        for (i = 1; i <= count; i++) {
          if (fields[i] ~ /^#/) continue
          words = split(fields[i], word, /[ \t]+/)
          for (j = 2; j <= words; j++) {
            if (word[1] == "URIs:" && uri == "") uri = word[j]
            if (word[1] == "Types:" && word[j] == "deb") deb = 1
            if (word[1] == "Suites:" && word[j] == "bookworm") bookworm = 1
            if (word[1] == "Enabled:" && word[j] == "no") enabled = 0
          }
        }
        if (uri != "" && deb && bookworm && enabled) print uri
      }' "${stanzas[@]}"
    [ ${#lines[@]} -eq 0 ] || awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") print $i
      }' "${lines[@]}"
  } | sed -n 1p
}

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#backports[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]} ${backports[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#backports[@]} -gt 0 ] && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d; then
    mirror=$(bookworm_mirror)
    if [ -z "$mirror" ]; then
      echo "No APT source of this machine names Debian bookworm (/etc/apt/sources.list," >&2
      echo "/etc/apt/sources.list.d): add one, or a bookworm-backports source, and run this again." >&2
      exit 1
    fi
    printf '%s\n' 'Types: deb' "URIs: $mirror" 'Suites: bookworm-backports' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
      > /etc/apt/sources.list.d/bookworm-backports.sources
  fi
  apt-get update
  # Only the named packages come from backports; everything else stays
  # bookworm's own.
  apt-get install -y --no-install-recommends "${missing[@]}" "${backports[@]/%//bookworm-backports}"
fi
