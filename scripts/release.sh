#!/usr/bin/env bash
# Builds the shipped cleaner.exe from a clean clone of the current commit and
# writes dist/: a zip with cleaner.exe and a README.txt for Windows users
# (CRLF line ends), and SHA256SUMS for the zip and the exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone -q --no-hardlinks "$root" "$work/source"
commit=$(git -C "$work/source" rev-parse --short HEAD)
export SOURCE_DATE_EPOCH=$(git -C "$work/source" log -1 --format=%ct)
version=$(sed -n 's/^project(QuoraxCleaner VERSION \([0-9.]*\).*/\1/p' "$work/source/CMakeLists.txt")
cmake -S "$work/source" -B "$work/build" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$work/source/cmake/toolchain-i686.cmake" >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target cleaner >/dev/null
"$root/scripts/check-shipped-exe.sh" "$work/build/src/cleaner.exe"

package="$work/package"
mkdir -p "$package"
cp "$work/build/src/cleaner.exe" "$package/"
sed -e "s/@VERSION@/$version/" -e "s/@COMMIT@/$commit/" -e 's/$/\r/' \
  "$work/source/scripts/release-readme.txt" > "$package/README.txt"
# The zip holds the commit's time, not the build's: it is reproducible too.
touch -d "@$SOURCE_DATE_EPOCH" "$package/cleaner.exe" "$package/README.txt"
zip_name="quorax-cleaner-$version.zip"
(cd "$package" && TZ=UTC zip -X -q "$work/$zip_name" cleaner.exe README.txt)

dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"
cp "$work/$zip_name" "$package/cleaner.exe" "$dist/"
(cd "$dist" && sha256sum "$zip_name" cleaner.exe > SHA256SUMS)
echo "dist/: $zip_name, cleaner.exe and SHA256SUMS of commit $commit"
cat "$dist/SHA256SUMS"
