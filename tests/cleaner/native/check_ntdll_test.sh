#!/usr/bin/env bash
# scripts/check-ntdll.sh over an ntdll.dll made from the facts of each
# released Windows build (the 32-bit one of 64-bit Windows after --wow64):
# each passes and names the transitions the cleaner proves on its release,
# and each forged twin (its NtReadFile patched with a jump) fails, naming the
# function. A build known only from published sources (from-sources/), whose
# system calls this program cannot prove, fails too, naming its release and
# the functions that read the system's file: the run there ends with an
# ERROR, never with a verdict.
set -u
fixture=$1
checker=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
facts=("$here"/windows-stubs/*.txt)
described=("$here"/windows-stubs/from-sources/*.txt)
loader=${WINE_LOADER:-/usr/lib/wine/wine64}
windows_path() { echo "Z:$1" | tr / '\\'; }
check() { CHECK_NTDLL_PROGRAM=$checker bash "$here/../../../scripts/check-ntdll.sh" "$@"; }
# The transitions of each build's release, as published for it.
declare -A transitions=(
  [5.1.2600.6055-x86]="KUSER_SHARED_DATA.SystemCall"
  [6.1.7601.21861-x86]="KUSER_SHARED_DATA.SystemCall"
  [6.3.9600.18438-x64]="none"
  [10.0.19041.2965-x86-wow64]="Wow64Transition, TEB.WOW32Reserved"
  [10.0.26100.1591-x64]="none"
)
# A file of the 32-bit system folder of 64-bit Windows says so after --wow64.
as_checked() { case "$1" in *-wow64*) echo --wow64 "$2" ;; *) echo "$2" ;; esac; }
arguments=()
for file in "${facts[@]}" "${described[@]}"; do arguments+=("$(windows_path "$file")"); done
"$loader" "$fixture" "$(windows_path "$work")" "${arguments[@]}" </dev/null || { echo "no fixtures made"; exit 1; }
status=0
for file in "${facts[@]}"; do
  build=$(basename "$file" .txt)
  # shellcheck disable=SC2046
  said=$(check $(as_checked "$build" "$work/$build.dll")) || { echo "$build: the genuine build failed"; status=1; }
  echo "$said"
  grep -q ': passes (.*judged by the rules of Windows)' <<<"$said" ||
    { echo "$build: does not pass by the rules of Windows"; status=1; }
  grep -qx ".*: transitions: ${transitions[$build]}" <<<"$said" ||
    { echo "$build: not the transitions of its release (${transitions[$build]})"; status=1; }
  # shellcheck disable=SC2046
  said=$(check $(as_checked "$build" "$work/$build-forged.dll")) && { echo "$build: its forged twin passed"; status=1; }
  echo "$said"
  grep -q 'FAILS: ntdll!NtReadFile is no system-call stub of a shape this program knows: E9 ' <<<"$said" ||
    { echo "$build: its forged twin failed for another reason"; status=1; }
done
for file in "${described[@]}"; do
  build=$(basename "$file" .txt)
  # shellcheck disable=SC2046
  said=$(check $(as_checked "$build" "$work/$build.dll")) &&
    { echo "$build: passes, though its system calls cannot be proven"; status=1; }
  echo "$said"
  IFS=. read -r major minor number _ <<<"${build%%-*}"
  grep -qF "(on Windows $major.$minor build $number, x64)" <<<"$(grep 'FAILS: this program cannot prove' <<<"$said")" ||
    { echo "$build: does not fail naming its release"; status=1; }
  grep -q 'FAILS: ntdll!NtReadFile is no system-call stub of a shape this program knows' <<<"$said" ||
    { echo "$build: does not fail on its reading stub"; status=1; }
done
exit $status
