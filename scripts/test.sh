#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test under
# wine64 in a throwaway prefix; then every scenario again with the shipped
# 32-bit cleaner.exe as a WoW64 process in a 64-bit prefix, and every test
# program's 32-bit build on a pure 32-bit prefix, both under emulation.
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
# Each 32-bit run switches the emulator off when it ends: one after the other.
status=0
"$root/scripts/test-wow64.sh" || status=1
"$root/scripts/test-i686.sh" || status=1
exit $status
