#!/usr/bin/env bash
# Builds the shipped 32-bit cleaner.exe (build/i686) and the 64-bit build of
# the same sources with the tests (build/x64), warnings as errors in both.
# With "cleaner" (and further targets, if any), only the 64-bit cleaner.exe
# that scripts/run.sh runs, and those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# The test builds optimize less than Release's -O3: they build an eighth
# faster, and run as fast here; the shipped program is MinSizeRel.
test_build_flags=(-DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG")

configure_x64() {
  cmake -S "$root" -B "$root/build/x64" -DCMAKE_BUILD_TYPE=Release "${test_build_flags[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
    -DCLEANER_BUILD_TESTS=ON -DCLEANER_SHIPPED_EXE="$root/build/i686/src/cleaner.exe" >/dev/null
}

if [ "${1:-}" = cleaner ]; then
  configure_x64
  cmake --build "$root/build/x64" -j "$jobs" --target "$@"
  exit 0
fi

cmake -S "$root" -B "$root/build/i686" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >/dev/null
cmake --build "$root/build/i686" -j "$jobs"

configure_x64
cmake --build "$root/build/x64" -j "$jobs"
