#!/usr/bin/env bash
# Builds the 32-bit tests (build/i686-tests, posix threads), whose scenarios
# run the shipped cleaner.exe of scripts/build.sh: every target, or the ones
# named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests="$root/build/i686-tests"
# As the x86_64 tests: -O1, which builds an eighth faster than Release's -O3.
cmake -S "$root" -B "$tests" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-tests.cmake" -DCLEANER_BUILD_TESTS=ON \
  -DCLEANER_E2E_PROGRAM="$root/build/i686/src/cleaner.exe" >/dev/null
cmake --build "$tests" -j "$(nproc)" ${1:+--target "$@"}
