#!/usr/bin/env bash
# scripts/check-ntdll.sh over an ntdll.dll made from the facts of each
# released Windows build: each passes, and each forged twin (its NtReadFile
# patched with a jump) fails, naming the function. A build known only from
# published sources (from-sources/), whose stubs this program cannot prove,
# fails too, naming the functions that read the system's file: the run there
# ends with an ERROR, never with a verdict.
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
arguments=()
for file in "${facts[@]}" "${described[@]}"; do arguments+=("$(windows_path "$file")"); done
"$loader" "$fixture" "$(windows_path "$work")" "${arguments[@]}" </dev/null || { echo "no fixtures made"; exit 1; }
status=0
genuine=()
for file in "${facts[@]}"; do genuine+=("$work/$(basename "$file" .txt).dll"); done
output=$(CHECK_NTDLL_PROGRAM=$checker bash "$here/../../../scripts/check-ntdll.sh" "${genuine[@]}") ||
  { echo "genuine builds failed:"; status=1; }
echo "$output"
forged_status=0
for file in "${facts[@]}"; do
  forged="$work/$(basename "$file" .txt)-forged.dll"
  said=$(CHECK_NTDLL_PROGRAM=$checker bash "$here/../../../scripts/check-ntdll.sh" "$forged") && forged_status=1
  echo "$said"
  grep -q 'FAILS: ntdll!NtReadFile is no system-call stub of a shape this program knows: E9 ' <<<"$said" || forged_status=1
done
[ $forged_status -eq 0 ] || { echo "a forged twin passed, or failed for another reason"; status=1; }
for file in "${described[@]}"; do
  said=$(CHECK_NTDLL_PROGRAM=$checker bash "$here/../../../scripts/check-ntdll.sh" "$work/$(basename "$file" .txt).dll") &&
    { echo "$(basename "$file"): passes, though its stubs cannot be proven"; status=1; }
  echo "$said"
  grep -q 'FAILS: ntdll!NtReadFile is no system-call stub of a shape this program knows' <<<"$said" ||
    { echo "$(basename "$file"): does not fail on its reading stub"; status=1; }
done
# Released Windows builds all: none may take Wine's rules for its transitions.
[ "$(grep -c ': passes (.*judged by the rules of Windows)' <<<"$output")" -eq "${#facts[@]}" ] ||
  { echo "not every build passed, by the rules of Windows"; status=1; }
exit $status
