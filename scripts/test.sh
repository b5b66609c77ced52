#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test under
# wine64 in a throwaway prefix; then, side by side, every scenario again with
# the shipped 32-bit cleaner.exe as a WoW64 process in a 64-bit prefix, and
# every test program's 32-bit build on a pure 32-bit prefix, both under
# emulation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

"$root/scripts/install-deps.sh" i686
step "building"
"$root/scripts/build.sh"

# While the x64 suite runs (Wine waits more than it computes), the 32-bit
# tests are built beside it, at a lower priority. That the commit builds
# reproducibly, the release test shows on a checkout without changes (its
# release, built in a clone of its own, is build/i686's program byte for
# byte); a checkout with changes builds two clones of its commit here.
background=$(mktemp -d)
trap 'rm -rf "$background"' EXIT
reproducible=true
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || reproducible="$root/scripts/check-reproducible.sh"
(
  nice -n 10 $reproducible >"$background/reproducible.txt" 2>&1 ||
    { echo "reproducible build check failed" >>"$background/reproducible.txt"; exit 1; }
  nice -n 10 "$root/scripts/build-i686-tests.sh" >"$background/i686-tests.txt" 2>&1 ||
    { echo "the 32-bit tests could not be built" >>"$background/i686-tests.txt"; exit 1; }
) &
builds=$!

rm -rf "$root/build/wineprefix"
source "$root/scripts/wine-prefix.sh" wineprefix
step "the x64 suite"
# One limit per test program, against a hang; the terminal runner and ctest
# allow a little more. The scenarios take about 4 minutes here with the
# 32-bit builds beside them: the limit is well clear of that.
export CLEANER_TEST_SECONDS=600
status=0
(cd "$root/build/x64" && ctest --output-on-failure --timeout $((CLEANER_TEST_SECONDS + 60)) -j 2) || status=1

step "waiting for the builds beside it"
wait $builds || status=1
cat "$background/reproducible.txt"
tail -n 3 "$background/i686-tests.txt"
[ $status -eq 0 ] || exit $status

# The 32-bit runs side by side, each mostly one emulated program at a time:
# the WoW64 scenarios, the WoW64 engine tests (in a prefix of their own) and
# the pure 32-bit run. The emulator stays on for all, and is switched off
# when all have ended.
step "the WoW64 run and the pure 32-bit run, side by side"
stop_wineserver
source "$root/scripts/emulator.sh"
trap 'emulator_off; rm -rf "$background"' EXIT
emulator_on
export CLEANER_EMULATOR_HELD=1 CLEANER_BUILT=1
"$root/scripts/test-wow64.sh" scenarios >"$background/wow64.txt" 2>&1 &
wow64=$!
"$root/scripts/test-wow64.sh" engine >"$background/wow64-engine.txt" 2>&1 &
wow64_engine=$!
"$root/scripts/test-i686.sh" >"$background/i686.txt" 2>&1 &
i686=$!
wait $wow64 || status=1
wait $wow64_engine || status=1
wait $i686 || status=1
unset CLEANER_EMULATOR_HELD
emulator_off
step "the WoW64 run said"
cat "$background/wow64.txt" "$background/wow64-engine.txt"
step "the pure 32-bit run said"
cat "$background/i686.txt"
step "done"
exit $status
