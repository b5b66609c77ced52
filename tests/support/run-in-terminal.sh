#!/usr/bin/env bash
# Runs a test program inside a terminal of its own, a detached tmux session
# of 80 x 25 on a private server, and types the keys that the program asks
# for. Prints the program's report and exits with its exit code. WINE_LOADER
# picks the loader (wine64 by default); CLEANER_TEST_SECONDS is the test
# program's own limit, and the terminal waits a little longer.
set -u
program=$1
shift
# The arguments, quoted for the shell inside the terminal.
arguments=$(printf ' %q' "$@")
work=$(mktemp -d)
server="cleaner-tests-$$"
keys="$work/keys"
finished="$work/exit-code"
windows_dir="Z:${work//\//\\}"

cleanup() {
  tmux -L "$server" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tmux -L "$server" new-session -d -s tests -x 80 -y 25 \
  "env WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='${WINEDLLOVERRIDES:-}' \
   ${TERMINAL_EXTRA_ENV:-} CLEANER_TERMINAL_REPORT='$windows_dir\\report.txt' CLEANER_TERMINAL_KEYS='$windows_dir\\keys' \
   CLEANER_TEST_SECONDS='${CLEANER_TEST_SECONDS:-240}' ${WINE_LOADER:-/usr/lib/wine/wine64} '$program'$arguments; echo \$? > '$finished'"

deadline=$((SECONDS + ${CLEANER_TEST_SECONDS:-240} + 40))
while [ ! -f "$finished" ] && [ $SECONDS -lt $deadline ]; do
  if [ -f "$keys" ]; then
    # shellcheck disable=SC2046
    tmux -L "$server" send-keys -t tests $(cat "$keys")
    rm -f "$keys"
  fi
  sleep 0.05
done

cat "$work/report.txt" 2>/dev/null
if [ ! -f "$finished" ]; then
  echo "the test program did not finish in its terminal; the screen:"
  tmux -L "$server" capture-pane -p -t tests
  exit 1
fi
# A program that ended without its summary ran no test to its end: never a pass.
if ! grep -qE '^[0-9]+ passed, [0-9]+ failed' "$work/report.txt" 2>/dev/null; then
  echo "the test program ended (exit code $(cat "$finished")) without its summary of the tests"
  exit 1
fi
exit "$(cat "$finished")"
