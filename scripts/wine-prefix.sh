# Sourced: a throwaway Wine prefix under build/, with a wineserver that stays
# up until the calling script ends (also when it fails).
prefix_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX_OVERRIDE:-$prefix_root/build/${1:-wineprefix}}"
export WINEDEBUG=-all
# A caller adds its own overrides in WINE_EXTRA_DLLOVERRIDES; they count
# from the prefix's creation on.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINE_EXTRA_DLLOVERRIDES:+;$WINE_EXTRA_DLLOVERRIDES}"
wine_loader=/usr/lib/wine/wine64

stop_wineserver() { WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true; }
# Joins whatever the caller's EXIT trap already does.
caller_exit_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
trap "stop_wineserver; ${caller_exit_trap:-:}" EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  # Its exit code also reports the missing 32-bit side, which is harmless
  # here: what counts is whether the prefix is there.
  "$wine_loader" wineboot -i >/dev/null 2>&1 || true
  # The registry reaches the disk when the session's server ends.
  wineserver -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wineboot could not create the Wine prefix $WINEPREFIX" >&2
    exit 1
  fi
fi
# One persistent wineserver for the whole run; the one that wineboot left
# behind would go away after a few seconds of idleness.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
# The first program of a session starts Wine's services, which keep the
# standard handles they inherit: give them none that a test runner waits on.
"$wine_loader" cmd /c exit </dev/null >/dev/null 2>&1 || true
