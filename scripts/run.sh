#!/usr/bin/env bash
# Builds the cleaner (the program alone, not the tests) and runs it under
# Wine in a prefix of its own; the arguments go to the cleaner, the log lands
# in the current folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" cleaner
source "$root/scripts/wine-prefix.sh" run-prefix
set +e
"$wine_loader" "$root/build/x64/src/cleaner.exe" "$@"
code=$?
echo
echo "cleaner.exe exited with $code"
exit $code
