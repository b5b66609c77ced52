#!/usr/bin/env bash
# Builds the shipped cleaner.exe twice, from two clones of the current commit
# in two different folders, a little apart in time, and compares the two
# programs byte by byte: anyone can rebuild a published cleaner.exe and
# check that it came from this source. Given a cleaner.exe that was built
# from this very commit in another folder (the test command's, from a
# checkout without changes), it builds one clone and compares with that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {
  git clone -q --no-hardlinks "$root" "$work/$1"
  cmake -S "$work/$1" -B "$work/$1/out" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$work/$1/cmake/toolchain-i686.cmake" >/dev/null
  cmake --build "$work/$1/out" -j "$(nproc)" --target cleaner >/dev/null
}
if [ -n "${1:-}" ]; then
  first=$1
else
  build first
  first="$work/first/out/src/cleaner.exe"
  sleep 2
fi
build "second copy"
if ! cmp "$first" "$work/second copy/out/src/cleaner.exe"; then
  echo "two builds of $(git -C "$root" rev-parse --short HEAD) differ"
  exit 1
fi
echo "two builds of $(git -C "$root" rev-parse --short HEAD) are identical:" \
  "$(sha256sum "$first" | cut -d' ' -f1)"
