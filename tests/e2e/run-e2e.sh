#!/usr/bin/env bash
# Prepares what the end-to-end scenarios cannot make from inside Wine, a
# folder nobody can write to and a filesystem of one page, then runs them in
# the test terminal. Scenarios whose folder could not be made are skipped.
set -u
program=$1
work=$(mktemp -d)
readonly_dir="$work/readonly"
tiny_dir="$work/tiny"
mkdir -p "$readonly_dir" "$tiny_dir"
extra=""
windows() { echo "Z:${1//\//\\}"; }

cleanup() {
  chattr -i "$readonly_dir" 2>/dev/null
  umount "$tiny_dir" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if chattr +i "$readonly_dir" 2>/dev/null; then
  extra="$extra E2E_READONLY_DIR='$(windows "$readonly_dir")'"
fi
if mount -t tmpfs -o size=4k tmpfs "$tiny_dir" 2>/dev/null; then
  extra="$extra E2E_TINY_DIR='$(windows "$tiny_dir")'"
fi
export TERMINAL_EXTRA_ENV="$extra"
bash "$(dirname "$0")/../support/run-in-terminal.sh" "$program"
