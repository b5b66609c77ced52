#!/usr/bin/env bash
# Runs every test on a pure 32-bit Windows: the 32-bit build of each test
# program, with a 32-bit trojan hook, and the scenarios with the shipped
# cleaner.exe. These machines' kernel runs no 32-bit code, so 32-bit Wine
# runs under qemu-user emulation, a second or more per start. The script
# installs what it needs, makes or reuses a 32-bit prefix outside the
# checkout (CLEANER_I686_PREFIX), keeps one wineserver and one holder of
# Wine's boot event for the whole run, and switches the emulator off again
# when it ends, whatever happens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

tests="$root/build/i686-tests"
# CLEANER_BUILT: the caller installed and built everything (and another run
# may use the same build folders at the same time).
if [ -z "${CLEANER_BUILT:-}" ]; then
  step "installing what is missing"
  "$root/scripts/install-deps.sh" i686
  step "building"
  "$root/scripts/build.sh"
  "$root/scripts/build-i686-tests.sh"
fi

export WINEPREFIX="${CLEANER_I686_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorax-cleaner/wine-i686}"
export WINEARCH=win32 WINEDEBUG=-all
# No menu builder, no debugger on a crash, no Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree,mshtml="
loader=/usr/lib/wine/wine
source "$root/scripts/emulator.sh"
work=$(mktemp -d)
keeper=""

# Each step whatever the one before it did: a wineserver that is already
# gone must not leave the emulator on.
finish() {
  set +e
  [ -n "$keeper" ] && kill "$keeper" 2>/dev/null
  wineserver -k 2>/dev/null
  emulator_off
  rm -rf "$work"
  step "done"
}
trap finish EXIT

step "switching the emulator on"
emulator_on

# A prefix counts once its creation has finished; a program started on a
# prefix that is still being made fails to load kernel32.dll.
# The program started on a new prefix may itself fail to load (c0000135)
# while the session's own wineboot goes on making the prefix: wait until
# every process of it has ended, then look at what was made. Under
# emulation that wineboot dies now and then: a half-made prefix starts over.
prefix_made() {
  [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] && [ "$(stat -c %s "$WINEPREFIX/system.reg")" -gt 100000 ]
}
for attempt in 1 2 3; do
  [ -f "$WINEPREFIX/.created" ] && break
  step "creating the 32-bit prefix $WINEPREFIX, attempt $attempt (under a minute)"
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$loader" wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || true
  wineserver -w
  if prefix_made; then
    touch "$WINEPREFIX/.created"
  else
    tail -5 "$work/wineboot.log"
  fi
done
[ -f "$WINEPREFIX/.created" ] || { echo "the 32-bit prefix could not be made"; exit 1; }
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p

step "booting the session once (seconds)"
"$loader" "$tests/tests/boot_session_keeper.exe" "Z:${work//\//\\}\\booted" </dev/null >/dev/null 2>&1 &
keeper=$!
deadline=$((SECONDS + 1800))
until [ -f "$work/booted" ]; do
  if ! kill -0 "$keeper" 2>/dev/null || [ $SECONDS -gt $deadline ]; then
    echo "the session did not boot"
    exit 1
  fi
  sleep 5
done

step "every test program"
export CLEANER_TEST_SECONDS=1200 WINE_LOADER="$loader"
# The WoW64 run starts every scenario with the same 32-bit cleaner.exe under
# the same 32-bit Wine: its console, options, log, report, quarantine and
# restore are the same code there. Here run the scenarios whose paths differ
# on 32-bit Windows: the copy's system calls and transitions (no
# Wow64Transition, no WoW64 in the TEB), the keys (no 64-bit view, no
# Wow6432Node), the system's folders (no SysWOW64, no redirection), and the
# user's programs (all of one width) and the cleaner's own threads and code,
# each driven by the 32-bit test program; the token's system calls behind a
# raised run's removal; and a locked file's fate (a program
# scheduled for the next start, under /l too, a document kept), which every
# build must show.
export CLEANER_E2E_FILTER="$(printf '%s:' \
  '*CleanMachine' '*InfectedForced' '*InfectedWithTheFileInUseRestarts' '*TheCopyOfNtdllStaysTheCleanersOwn' \
  '*AHookedSystemCallTransitionFailsTheDetection' '*TheTrojansMovesAgainstTheComparisonNeverPassForClean' \
  '*TheTrojansLiesAboutItsFileLeaveNoProgramBehind' '*DebugModeNamesTheHooksAndTheirModule' \
  '*AHiddenValueInAnyKeyOfTheFamilyIsRemovedAndRestored' '*OrdinaryValuesInEveryKeyAreNoInfection' \
  '*AMachineWideRemovalRefusedLeavesTheValue' '*ADeniedWow64LeavesNoVerdict' '*RemovesTheProgramBehindTheCommandLine' \
  '*RestoreRefusesWhatFailsItsCheck' '*LivingCopiesInOtherProgramsAreNamedThenStoppedTogether' \
  '*AFileInUseIsFreedByEndingOnlyWhatRunsFromIt' '*AValueWrittenBackUnderAnotherNameFailsTheRemoval' \
  '*TheCopyInsideTheCleanerIsStoppedWithTheOthers' '*TheCopysPatchesInTheCleanerAreUndoneBeforeTheRemoval' \
  '*ACarrierThatStartsNewOnesIsEndedWithEveryOneItStarted' \
  '*NothingOfTheTrojansRunsAfterTheLastCheck' '*ALivingCopyIsFoundWhateverFormItsPatchTakes' \
  '*RestartLaterNeverRestarts' '*ADocumentBehindAHiddenValueIsKept' '*TheFileAProgramOfWindowsRunsGoesAndComesBack' \
  '*TheTrojansBreakpointsAreTurnedOffInTheCleanerAndNameTheProgramsThatHoldThem' \
  '*ARaisedRunLeavesAProgramTheUserCouldNotHaveWritten')"
# The release's signing test and the deployment scripts' test are about no
# build of the program: they run with the 64-bit one.
status=0
(cd "$tests" && ctest --output-on-failure --timeout $((CLEANER_TEST_SECONDS + 60)) -j 2 -E 'release_signing|deploy_tests') ||
  status=$?
# ctest shows a passing program's output to nobody: the tests that checked
# nothing on this 32-bit Windows say so here.
grep -h '^\[ N/A ' "$tests/Testing/Temporary/LastTest.log" || true
exit $status
