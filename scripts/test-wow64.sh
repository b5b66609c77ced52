#!/usr/bin/env bash
# Runs the shipped 32-bit cleaner.exe as most of its users run it: a 32-bit
# process on 64-bit Windows (WoW64). A 64-bit Wine prefix hands 32-bit
# programs to 32-bit Wine, which runs under qemu-user emulation here; the
# prefix's services and the 64-bit end-to-end test program that drives the
# scenarios run natively. Only what must be 32-bit is emulated: cleaner.exe,
# the trojan's hook, and the helper that tells where the hook's loader lies.
# Every scenario of the 64-bit suite runs again, with the shipped program;
# then the engine's tests, 32-bit, so that the WoW64 branches of detection
# and removal run under their unit tests too. With "scenarios" or "engine",
# only that part, in a prefix of its own (the two can run side by side).
# Expects scripts/build.sh to have run; switches the emulator off again when
# it ends, whatever happens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
step() { echo "== WoW64: $* ($((SECONDS - started)) s)"; }

part=${1:-all}
hooks="$root/build/i686-tests"
# CLEANER_BUILT: the caller installed and built everything (and another run
# may use the same build folders at the same time).
if [ -z "${CLEANER_BUILT:-}" ]; then
  "$root/scripts/install-deps.sh" i686
  step "building the 32-bit hook and engine tests"
  "$root/scripts/build-i686-tests.sh" trojan_hook load_library_address cleaner_tests
fi

source "$root/scripts/emulator.sh"
trap emulator_off EXIT
step "switching the emulator on, making the 64-bit prefix with its 32-bit side"
emulator_on
prefix=wow64prefix
[ "$part" = all ] || prefix="wow64prefix-$part"
rm -rf "$root/build/$prefix"
# No debugger on a crash and no menu builder: neither has anything to do here.
export WINE_EXTRA_DLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d"
source "$root/scripts/wine-prefix.sh" "$prefix"
# An emulated start takes seconds; the limit leaves room for a slow machine.
export CLEANER_TEST_SECONDS=1200

run_scenarios() {
  step "asking a 32-bit process where LoadLibraryW lies"
  local address="" attempt
  for attempt in 1 2; do
    address=$("$wine_loader" "$hooks/tests/load_library_address.exe" </dev/null 2>/dev/null | tr -d '\r\n') || true
    [ -n "$address" ] && break
    echo "the emulated helper told nothing (attempt $attempt): Wine's emulated start failed"
  done
  [ -n "$address" ] || { echo "no 32-bit process could be started"; return 1; }
  step "every end-to-end scenario"
  local failed=0
  TERMINAL_EXTRA_ENV="CLEANER_E2E_PROGRAM='$root/build/i686/src/cleaner.exe' \
CLEANER_E2E_HOOK='$hooks/tests/trojan_hook.dll' CLEANER_E2E_LOAD_LIBRARY=$address \
CLEANER_E2E_HOLDER='$hooks/tests/file_holder.exe'" \
    bash "$root/tests/e2e/run-e2e.sh" "$root/build/x64/tests/e2e_tests.exe" | tee "$WINEPREFIX/scenarios.txt" ||
    failed=1
  # Scenarios that ran the 64-bit cleaner instead would pass and prove nothing.
  if ! grep -q '^emulated start of .*i686' "$WINEPREFIX/scenarios.txt"; then
    echo "the scenarios did not run the 32-bit cleaner.exe"
    failed=1
  fi
  return $failed
}

run_engine_tests() {
  step "the engine tests, 32-bit"
  WINE_LOADER="$wine_loader" bash "$root/tests/support/run-with-scratch-disks.sh" "$hooks/tests/cleaner_tests.exe"
}

status=0
if [ "$part" != engine ]; then run_scenarios || status=1; fi
if [ "$part" != scenarios ]; then run_engine_tests || status=1; fi
step "done"
exit $status
