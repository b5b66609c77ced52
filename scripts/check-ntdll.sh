#!/usr/bin/env bash
# Tells, for each ntdll.dll file given (of any Windows release, 32- or
# 64-bit), whether the cleaner's private copy made from it passes every
# proof that does not need the running system: the functions that read the
# system's own file are system-call stubs of a shape the cleaner knows,
# through the transition slots the file's exports give, and every other
# function the cleaner calls is exported code. For each it also prints
# "transitions: ...": those the cleaner would prove on the file's release (as
# its version resource gives it), and fails one that release would not hold
# where it is read. The files after --wow64 are the 32-bit ntdll.dll of
# 64-bit Windows (SysWOW64), which nothing in the file tells. One line per
# file that passes; one per function that fails, with its bytes. Exits 0
# only when every file passes. Installs and builds what it needs (the x86_64
# checker, run under wine64 in a prefix of its own), unless
# CHECK_NTDLL_PROGRAM names a built checker (then the caller's Wine prefix
# and WINE_LOADER serve).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  echo "usage: scripts/check-ntdll.sh [ntdll.dll...] [--wow64 ntdll.dll...]" >&2
  exit 2
fi
files=()
for file in "$@"; do
  if [ "$file" = --wow64 ]; then files+=(--wow64); continue; fi
  [ -f "$file" ] || { echo "$file: no such file" >&2; exit 2; }
  files+=("Z:$(realpath "$file" | tr / '\\')")
done
if [ -z "${CHECK_NTDLL_PROGRAM:-}" ]; then
  "$root/scripts/install-deps.sh" >&2
  "$root/scripts/build.sh" cleaner check_ntdll >/dev/null
  CHECK_NTDLL_PROGRAM="$root/build/x64/src/check_ntdll.exe"
  source "$root/scripts/wine-prefix.sh" check-prefix
fi
"${WINE_LOADER:-/usr/lib/wine/wine64}" "$CHECK_NTDLL_PROGRAM" "${files[@]}" </dev/null | tr -d '\r'
