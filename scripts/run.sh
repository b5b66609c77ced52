#!/usr/bin/env bash
# Builds the cleaner (the program alone, not the tests) and runs it under
# Wine in a prefix of its own; the arguments go to the cleaner, the log lands
# in the current folder.
#
# With --demo first, it runs on a simulated infection instead, in a prefix
# of the demo's own (build/demo-prefix): the tests' trojan hook is loaded
# into cleaner.exe and hides the Run value "upd", whose program is a
# harmless stand-in (a copy of Wine's hostname.exe). Each demo plants the
# value and its file afresh, unless the cleaner is to restore (/r), which
# puts back what an earlier demo run took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=false
if [ "${1:-}" = --demo ]; then
  demo=true
  shift
fi
"$root/scripts/install-deps.sh"
if $demo; then
  "$root/scripts/build.sh" cleaner trojan_hook infected_start
  source "$root/scripts/wine-prefix.sh" demo-prefix
else
  "$root/scripts/build.sh" cleaner
  source "$root/scripts/wine-prefix.sh" run-prefix
fi

# A Unix path as Wine's Z: drive names it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

plant_infection() {
  local program='C:\users\Public\upd.exe'
  cp "$WINEPREFIX/drive_c/windows/system32/hostname.exe" "$WINEPREFIX/drive_c/users/Public/upd.exe"
  "$wine_loader" reg add 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' /v upd /t REG_SZ /d "$program" /f \
    >/dev/null
  echo "Planted: the Run value upd = $program, hidden from the registry API by the trojan's hook."
  echo
}

set +e
if $demo; then
  case " $* " in
    *" /r "* | *" -r "*) ;;
    *) plant_infection ;;
  esac
  # Whatever the hook is asked to do, it records a restart request instead
  # of passing it on.
  TROJAN_HIDE=upd TROJAN_RECORD="$(windows_path "$WINEPREFIX/restart-requests.txt")" \
    "$wine_loader" "$root/build/x64/tests/infected_start.exe" "$root/build/x64/tests/trojan_hook.dll" \
    "$root/build/x64/src/cleaner.exe" "$@"
else
  "$wine_loader" "$root/build/x64/src/cleaner.exe" "$@"
fi
code=$?
echo
echo "cleaner.exe exited with $code"
exit $code
