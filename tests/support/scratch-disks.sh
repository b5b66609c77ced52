# Sourced by a test runner: makes what tests cannot make from inside Wine, a
# folder nobody can write to, a filesystem of one page and a program of
# another owner, and names them in SCRATCH_READONLY_DIR, SCRATCH_TINY_DIR and
# SCRATCH_FOREIGN_PROGRAM (also in TERMINAL_EXTRA_ENV, for a test program
# that runs in a terminal). Wine 8 makes no junction nor
# symbolic link: a test writes two Unix paths, a link's and its target's,
# as two lines into the file SCRATCH_LINK_REQUEST names, and the runner
# puts the link in place of whatever is at the first path (an empty folder
# where the second line is empty), then deletes the request. As root, as the test command and
# CI run, a folder that cannot be made ends the runner with the reason: the
# tests of the log's and the restore list's failures would check nothing.
# Elsewhere the folder is not named, and the tests that need it skip and say
# so. Everything goes when the runner ends.
scratch_work=$(mktemp -d)
scratch_readonly="$scratch_work/readonly"
scratch_tiny="$scratch_work/tiny"
mkdir -p "$scratch_readonly" "$scratch_tiny"
scratch_windows() { echo "Z:${1//\//\\}"; }

scratch_link_request="$scratch_work/link-request"
scratch_make_links() {
  local link target
  while [ -d "$scratch_work" ]; do
    if [ -f "$scratch_link_request" ] && { read -r link && read -r target; } <"$scratch_link_request"; then
      # A link is removed as a link: never what it leads to.
      rm -f "$link" 2>/dev/null || rm -rf "$link"
      if [ -n "$target" ]; then ln -s "$target" "$link"; else mkdir "$link"; fi
      rm -f "$scratch_link_request"
    fi
    sleep 0.05
  done
}
scratch_make_links &
scratch_linker=$!

scratch_cleanup() {
  kill "$scratch_linker" 2>/dev/null
  chattr -i "$scratch_readonly" 2>/dev/null
  umount "$scratch_tiny" 2>/dev/null
  rm -rf "$scratch_work"
}
trap scratch_cleanup EXIT

# A scratch folder that could not be made: fatal as root, said elsewhere.
scratch_missing() {
  echo "scratch disks: $1" >&2
  if [ "$(id -u)" -eq 0 ]; then
    echo "scratch disks: the tests that need it would check nothing; stopping" >&2
    exit 1
  fi
}

TERMINAL_EXTRA_ENV="${TERMINAL_EXTRA_ENV:-}" # the caller's come first
if scratch_reason=$(chattr +i "$scratch_readonly" 2>&1); then
  export SCRATCH_READONLY_DIR="$(scratch_windows "$scratch_readonly")"
  TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_READONLY_DIR='$SCRATCH_READONLY_DIR'"
else
  scratch_missing "no read-only folder: chattr +i failed: $scratch_reason"
fi
if scratch_reason=$(mount -t tmpfs -o size=4k tmpfs "$scratch_tiny" 2>&1); then
  export SCRATCH_TINY_DIR="$(scratch_windows "$scratch_tiny")"
  TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_TINY_DIR='$SCRATCH_TINY_DIR'"
else
  scratch_missing "no tiny filesystem: mount failed: $scratch_reason"
fi
# Another's program: its file belongs to another account and the user may
# only read it, as an administrator's install leaves an agent of his. Wine
# gives the owner of a file as the user where its Unix owner runs Wine, and
# as no one the user is otherwise.
scratch_foreign="$scratch_work/foreign"
mkdir -p "$scratch_foreign"
{ printf 'MZ'; head -c 58 /dev/zero; printf '\x40\x00\x00\x00PE\x00\x00 an agent of another'; } >"$scratch_foreign/agent.exe"
chmod 755 "$scratch_foreign/agent.exe"
if scratch_reason=$(chown 65534 "$scratch_foreign/agent.exe" 2>&1); then
  export SCRATCH_FOREIGN_PROGRAM="$(scratch_windows "$scratch_foreign/agent.exe")"
  TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_FOREIGN_PROGRAM='$SCRATCH_FOREIGN_PROGRAM'"
else
  scratch_missing "no program of another owner: chown failed: $scratch_reason"
fi
export SCRATCH_LINK_REQUEST="$(scratch_windows "$scratch_link_request")"
TERMINAL_EXTRA_ENV="$TERMINAL_EXTRA_ENV SCRATCH_LINK_REQUEST='$SCRATCH_LINK_REQUEST'"
export TERMINAL_EXTRA_ENV
