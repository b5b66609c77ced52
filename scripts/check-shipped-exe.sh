#!/usr/bin/env bash
# Reads the shipped 32-bit cleaner.exe: it must be a 32-bit console program
# that Windows 2000 loads, take the lazily bound functions from nowhere but
# its own slots, import none of the functions newer than Windows XP that the
# compiler's runtime is known to bring in (a list, not a proof), and need no
# DLL beyond kernel32, advapi32 and msvcrt (user32, whose start loads the
# machine's AppInit_DLLs, and the rest are bound only where a run needs
# them). It must also be small, stripped and carry its version resource,
# and the 64-bit helper for the programs of that width.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A ceiling against accidental bloat (iostreams, locale), with room for the
# backup and restore code (about 32 KB of it), for the scan report and its
# report file (about 24 KB), for mapping and checking the private copy of
# ntdll.dll with the image reader (about 10 KB), for ending the processes
# that run from the trojan's file (about 6 KB), for reading values whole
# and explaining every difference between the views (about 4 KB), and for
# the output folder, the refusal of service accounts and the report written
# whole under a name of its own (about 6 KB), and for comparing, removing
# and restoring the values of every key of the Run family (about 10 KB), for
# checking through the handle that deletes a file what it is and where it
# leads, and keeping /r out of the system's folders (about 5 KB), and for the
# system's own answers through the copy: WoW64 and the user's SID (about
# 2 KB), and for the stubs' shapes and the key's listing proven around on
# memory made before it (about 10 KB), and for the sweep of the user's
# other programs, named in the records and the report and stopped together
# (about 26 KB), and for proving the copy by the system's own file as the
# copy reads it, and the code that runs by those bytes (about 20 KB), and
# for the trojan's file through the copy alone (about 14 KB), and for the
# 64-bit helper it carries, which sweeps the programs of that width on
# 64-bit Windows (about 340 KB, most of it its own build of the copy's
# proofs and the sweep), for the table of what each Windows release has and
# the files opened by a documented form under WoW64 (about 24 KB in both
# builds), for the usage text's exit codes and the check of every switch
# (about 7 KB), and for the cleaner's own process kept clear (its threads,
# debug registers and import and export tables), the debug registers of
# the swept programs' threads and the files the programs of Windows run
# (about 55 KB in both builds), with a little room.
size_limit=980000
exe=$1
dump=$(i686-w64-mingw32-objdump -p "$exe")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

grep -q 'file format pei-i386' <<<"$dump" || fail "not a PE32 Intel 386 file"
grep -qE '^Magic\s+010b' <<<"$dump" || fail "not PE32"
grep -qE '^Subsystem\s+00000003' <<<"$dump" || fail "not a console program"
major=$(awk '/^MajorSubsystemVersion/ {print $2}' <<<"$dump")
minor=$(awk '/^MinorSubsystemVersion/ {print $2}' <<<"$dump")
if ! [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]]; then
  fail "no subsystem version read from the header"
elif [ "$major" -gt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -gt 0 ]; }; then
  fail "subsystem version $major.$minor is above 5.0"
fi

allowed_dlls='^(KERNEL32|ADVAPI32|msvcrt)\.dll$'
while read -r dll; do
  grep -qiE "$allowed_dlls" <<<"$dll" || fail "imports from $dll"
done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")

imports=$(awk '/DLL Name:/ {inside=1; next} inside && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' <<<"$dump")
# The lazily bound functions, from the table that defines them.
bound=$(grep -oE '^\s*X\([a-z0-9_]+, *[A-Za-z_ *]+, *[A-Za-z0-9_]+,' "$root/src/platform/bound_functions.cpp" |
  sed -E 's/.*, *([A-Za-z0-9_]+),$/\1/')
[ "$(wc -w <<<"$bound")" -gt 0 ] || fail "no lazily bound function read from the source"
newer_than_xp='GetTickCount64 InitializeCriticalSectionEx InitializeSRWLock AcquireSRWLockExclusive
AcquireSRWLockShared ReleaseSRWLockExclusive ReleaseSRWLockShared TryAcquireSRWLockExclusive
InitializeConditionVariable SleepConditionVariableCS SleepConditionVariableSRW WakeConditionVariable
WakeAllConditionVariable FlsAlloc FlsFree FlsGetValue FlsSetValue InitOnceExecuteOnce InitOnceBeginInitialize
CreateSymbolicLinkW GetErrorMode'
for name in $bound; do
  grep -qx "$name" <<<"$imports" && fail "imports the lazily bound $name"
done
for name in $newer_than_xp; do
  grep -qx "$name" <<<"$imports" && fail "imports $name, which Windows XP lacks"
done
[ -n "$imports" ] || fail "no import table read"

# The program itself: an Authenticode signature, appended as the certificate
# table (the security directory), does not count.
signature=$(awk '/Security Directory/ {print $4}' <<<"$dump")
size=$(( $(stat -c %s "$exe") - 0x${signature:-0} ))
[ "$size" -le $size_limit ] || fail "$size bytes, more than $size_limit"
i686-w64-mingw32-objdump -h "$exe" | grep -q '\.debug' && fail "carries debugging sections"
i686-w64-mingw32-objdump -t "$exe" | grep -q 'no symbols' || fail "carries a symbol table"

# The 64-bit helper it carries, as it lies in the program: 64-bit, its
# image never moved and below 4 GB (the program checks it byte for byte
# where it runs), the same few DLLs, its exchange area exported, stripped.
helper_at=$(LC_ALL=C grep -obUaP 'MZ\x90\x00\x03\x00' "$exe" | cut -d: -f1 | sed -n 2p)
if [ -z "$helper_at" ]; then
  fail "carries no 64-bit helper"
else
  helper=$(mktemp)
  tail -c +$((helper_at + 1)) "$exe" > "$helper"
  helper_dump=$(x86_64-w64-mingw32-objdump -p "$helper" 2>/dev/null || true)
  grep -qE '^Magic\s+020b' <<<"$helper_dump" || fail "the helper it carries is not PE32+"
  base=$(awk '/^ImageBase/ {print $2}' <<<"$helper_dump")
  characteristics=$(awk '/^DllCharacteristics/ {print $2}' <<<"$helper_dump")
  { [ -n "$base" ] && [ $((16#$base)) -lt $((16#100000000)) ]; } || fail "the helper's base ${base:-?} is not below 4 GB"
  { [ -n "$characteristics" ] && [ $((16#$characteristics & 0x40)) -eq 0 ]; } || fail "the helper's image may be moved"
  while read -r dll; do
    grep -qiE "$allowed_dlls" <<<"$dll" || fail "the helper imports from $dll"
  done < <(awk '/DLL Name:/ {print $3}' <<<"$helper_dump")
  grep -qE '\] sweepExchange$' <<<"$helper_dump" || fail "the helper exports no exchange area"
  x86_64-w64-mingw32-objdump -t "$helper" 2>/dev/null | grep -q 'no symbols' || fail "the helper carries a symbol table"
  rm -f "$helper"
fi

version=$(sed -n 's/^project(QuoraxCleaner VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
resource=$(i686-w64-mingw32-strings -el "$exe")
for text in VS_VERSION_INFO FileVersion ProductVersion FileDescription ProductName LegalCopyright \
  OriginalFilename cleaner.exe "$version"; do
  grep -qxF "$text" <<<"$resource" || fail "the version resource lacks \"$text\""
done

if [ $failures -gt 0 ]; then
  exit 1
fi
echo "$exe: PE32 i386 console program, subsystem $major.$minor, $(wc -l <<<"$imports") imports, all allowed;" \
  "$size bytes, stripped, version $version; carries its 64-bit helper at base 0x$base"
