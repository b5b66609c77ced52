# Sourced by a test runner: makes what tests cannot make from inside Wine, a
# folder nobody can write to and a filesystem of one page, and names them in
# SCRATCH_READONLY_DIR and SCRATCH_TINY_DIR (also in TERMINAL_EXTRA_ENV, for
# a test program that runs in a terminal). A folder that could not be made is
# not named, and the tests that need it are skipped. Everything goes when
# the runner ends.
scratch_work=$(mktemp -d)
scratch_readonly="$scratch_work/readonly"
scratch_tiny="$scratch_work/tiny"
mkdir -p "$scratch_readonly" "$scratch_tiny"
scratch_windows() { echo "Z:${1//\//\\}"; }

scratch_cleanup() {
  chattr -i "$scratch_readonly" 2>/dev/null
  umount "$scratch_tiny" 2>/dev/null
  rm -rf "$scratch_work"
}
trap scratch_cleanup EXIT

TERMINAL_EXTRA_ENV="${TERMINAL_EXTRA_ENV:-}" # the caller's come first
if chattr +i "$scratch_readonly" 2>/dev/null; then
  export SCRATCH_READONLY_DIR="$(scratch_windows "$scratch_readonly")"
  TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_READONLY_DIR='$SCRATCH_READONLY_DIR'"
fi
if mount -t tmpfs -o size=4k tmpfs "$scratch_tiny" 2>/dev/null; then
  export SCRATCH_TINY_DIR="$(scratch_windows "$scratch_tiny")"
  TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_TINY_DIR='$SCRATCH_TINY_DIR'"
fi
export TERMINAL_EXTRA_ENV
