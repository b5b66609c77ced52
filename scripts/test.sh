#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test under
# wine64 in a throwaway prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/check-reproducible.sh"
rm -rf "$root/build/wineprefix"
source "$root/scripts/wine-prefix.sh" wineprefix
# One limit per test program; the terminal runner and ctest allow a little more.
export CLEANER_TEST_SECONDS=240
cd "$root/build/x64"
ctest --output-on-failure --timeout $((CLEANER_TEST_SECONDS + 60)) -j 2
