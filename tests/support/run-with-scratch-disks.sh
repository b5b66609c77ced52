#!/usr/bin/env bash
# Runs a test program under Wine with the scratch folders of
# scratch-disks.sh. WINE_LOADER picks the loader (wine64 by default).
set -u
program=$1
source "$(dirname "$0")/scratch-disks.sh"
"${WINE_LOADER:-/usr/lib/wine/wine64}" "$program"
