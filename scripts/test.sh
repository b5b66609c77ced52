#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test under
# wine64 in a throwaway prefix; then the shipped 32-bit cleaner.exe as a
# WoW64 process in a 64-bit prefix of its own, under emulation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" i686
"$root/scripts/build.sh"
"$root/scripts/check-reproducible.sh"
rm -rf "$root/build/wineprefix"
source "$root/scripts/wine-prefix.sh" wineprefix
# One limit per test program; the terminal runner and ctest allow a little more.
export CLEANER_TEST_SECONDS=240
(cd "$root/build/x64" && ctest --output-on-failure --timeout $((CLEANER_TEST_SECONDS + 60)) -j 2)
"$root/scripts/test-wow64.sh"
