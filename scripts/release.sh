#!/usr/bin/env bash
# Builds the shipped cleaner.exe from a clean clone of the current commit and
# writes dist/: a zip with cleaner.exe, a README.txt for Windows users and
# the deploy folder's scripts for deployment tools (all text with CRLF line
# ends), and SHA256SUMS for the zip and the exe.
#
#   scripts/release.sh [--output DIR]
#                      [--certificate FILE.p12 (--password-file FILE | --password-stdin)
#                       [--url URL] [--timestamp URL] [--ca FILE]]
#
# With a certificate (PKCS#12, with the code-signing use), cleaner.exe is
# signed with Authenticode (SHA-256), the signature is verified against the
# trusted certificates (--ca, else the system's), and the zip and SHA256SUMS
# cover the signed program. The password comes from a file or from the first
# line of standard input; it is never put on a command line, printed or
# logged. --timestamp names an RFC 3161 time-stamp server. Whatever fails
# stops the release before the output folder is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "release: $*" >&2
  exit 1
}

output="$root/dist"
certificate=""
password_file=""
password_stdin=false
url=""
timestamp=""
ca_file=/etc/ssl/certs/ca-certificates.crt
while [ $# -gt 0 ]; do
  case "$1" in
    --output) output=${2:?--output needs a folder}; shift 2 ;;
    --certificate) certificate=${2:?--certificate needs a file}; shift 2 ;;
    --password-file) password_file=${2:?--password-file needs a file}; shift 2 ;;
    --password-stdin) password_stdin=true; shift ;;
    --url) url=${2:?--url needs a URL}; shift 2 ;;
    --timestamp) timestamp=${2:?--timestamp needs a URL}; shift 2 ;;
    --ca) ca_file=${2:?--ca needs a file}; shift 2 ;;
    *) fail "unknown argument $1 (see the head of $0)" ;;
  esac
done

work=$(mktemp -d)
staging=""
trap 'rm -rf "$work" ${staging:+"$staging"}' EXIT

# The password travels through a pipe of this shell (printf is a builtin),
# never through a command line. Tracing (bash -x, or xtrace in SHELLOPTS
# from a caller) would print it wherever it is expanded: off while it is
# held, on again once it is gone.
password=""
case $- in *x*) tracing=true ;; *) tracing=false ;; esac
{ set +x; } 2>/dev/null
if [ -n "$certificate" ]; then
  [ -f "$certificate" ] || fail "the certificate $certificate does not exist"
  if $password_stdin; then
    # A terminal would show it as it is typed.
    [ -t 0 ] && fail "--password-stdin reads no terminal, which would show the password: pipe it in, or use --password-file"
    IFS= read -r password || [ -n "$password" ] || fail "no password on standard input"
  elif [ -n "$password_file" ]; then
    [ -f "$password_file" ] && [ -r "$password_file" ] || fail "the password file $password_file cannot be read"
    IFS= read -r password < "$password_file" || true
  else
    fail "a certificate needs --password-file FILE or --password-stdin"
  fi
  [ -f "$ca_file" ] || fail "the trusted certificates $ca_file do not exist"
  openssl pkcs12 -in "$certificate" -nokeys -clcerts -passin file:<(printf '%s\n' "$password") \
    -out "$work/signer.pem" 2>/dev/null ||
    fail "the certificate $certificate cannot be opened: wrong password, or not a PKCS#12 file"
  openssl x509 -in "$work/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing' ||
    fail "the certificate $certificate is not for code signing (its extended key usage lacks Code Signing)"
  openssl x509 -in "$work/signer.pem" -noout -checkend 0 >/dev/null ||
    fail "the certificate $certificate has expired"
elif [ -n "$password_file" ] || $password_stdin || [ -n "$url" ] || [ -n "$timestamp" ]; then
  fail "--password-file, --password-stdin, --url and --timestamp need --certificate"
fi

"$root/scripts/install-deps.sh"
git clone -q --no-hardlinks "$root" "$work/source"
commit=$(git -C "$work/source" rev-parse --short HEAD)
export SOURCE_DATE_EPOCH=$(git -C "$work/source" log -1 --format=%ct)
version=$(sed -n 's/^project(QuoraxCleaner VERSION \([0-9.]*\).*/\1/p' "$work/source/CMakeLists.txt")
# CLEANER_RELEASE_BUILDS: a folder that keeps the program built of each
# commit; a later release of the same commit takes it rather than build it
# again, as the build is reproducible (the release's test builds once so).
kept=${CLEANER_RELEASE_BUILDS:+$CLEANER_RELEASE_BUILDS/$(git -C "$work/source" rev-parse HEAD).exe}
if [ -n "$kept" ] && [ -f "$kept" ]; then
  unsigned=$kept
else
  cmake -S "$work/source" -B "$work/build" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$work/source/cmake/toolchain-i686.cmake" >/dev/null
  cmake --build "$work/build" -j "$(nproc)" --target cleaner >/dev/null
  unsigned="$work/build/src/cleaner.exe"
  if [ -n "$kept" ]; then mkdir -p "$CLEANER_RELEASE_BUILDS" && cp "$unsigned" "$kept"; fi
fi
"$root/scripts/check-shipped-exe.sh" "$unsigned"

package="$work/package"
mkdir -p "$package"
if [ -n "$certificate" ]; then
  sign=(osslsigncode sign -pkcs12 "$certificate" -h sha256 -n "Win32/Quorax cleaner $version")
  [ -n "$url" ] && sign+=(-i "$url")
  [ -n "$timestamp" ] && sign+=(-ts "$timestamp")
  "${sign[@]}" -readpass <(printf '%s\n' "$password") -in "$unsigned" -out "$package/cleaner.exe" >/dev/null ||
    fail "osslsigncode could not sign cleaner.exe"
  osslsigncode verify -CAfile "$ca_file" -in "$package/cleaner.exe" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt" >&2; fail "the signature of cleaner.exe does not verify against $ca_file"; }
  "$root/scripts/check-shipped-exe.sh" "$package/cleaner.exe"
  # Without its signature the program is the reproducible build again.
  osslsigncode remove-signature -in "$package/cleaner.exe" -out "$work/stripped.exe" >/dev/null
  cmp -s "$unsigned" "$work/stripped.exe" || fail "the signed cleaner.exe without its signature is not the build"
  echo "cleaner.exe is signed by $(openssl x509 -in "$work/signer.pem" -noout -subject -nameopt oneline)"
  password=""
else
  cp "$unsigned" "$package/cleaner.exe"
  echo "cleaner.exe is unsigned: no certificate was given"
fi
! $tracing || set -x
# The switches and exit codes as the program's usage text shows them: the
# lines between a table's marks in usage_text.cpp, one string literal each.
usage_lines() {
  sed -n "/^\/\/ BEGIN $1\$/,/^\/\/ END $1\$/p" "$work/source/src/app/usage_text.cpp" |
    sed -n 's/^ *L"\(.*\)",$/\1/p' | sed -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}
usage_lines switches > "$work/switches.txt"
usage_lines "exit codes" > "$work/exit-codes.txt"
[ -s "$work/switches.txt" ] && [ -s "$work/exit-codes.txt" ] || fail "the usage text's tables cannot be read"
sed -e "s/@VERSION@/$version/" -e "s/@COMMIT@/$commit/" \
    -e "/^@SWITCHES@\$/{r $work/switches.txt" -e 'd}' -e "/^@EXIT_CODES@\$/{r $work/exit-codes.txt" -e 'd}' \
  "$work/source/scripts/release-readme.txt" | sed -e 's/$/\r/' > "$package/README.txt"
# The zip holds the commit's time, not the build's: it is reproducible too.
mkdir "$package/deploy"
for file in "$work/source/deploy"/*; do
  sed -e 's/\r\?$/\r/' "$file" > "$package/deploy/$(basename "$file")"
done
touch -d "@$SOURCE_DATE_EPOCH" "$package/cleaner.exe" "$package/README.txt" "$package/deploy" "$package/deploy"/*
zip_name="quorax-cleaner-$version.zip"
(cd "$package" && TZ=UTC zip -X -q "$work/$zip_name" cleaner.exe README.txt deploy deploy/*)

# Made beside the output folder and put in its place whole.
mkdir -p "$(dirname "$output")"
staging=$(mktemp -d "$(dirname "$output")/.release.XXXXXX")
cp "$work/$zip_name" "$package/cleaner.exe" "$staging/"
(cd "$staging" && sha256sum "$zip_name" cleaner.exe > SHA256SUMS)
chmod 755 "$staging"
rm -rf "$output"
mv "$staging" "$output"
echo "$output: $zip_name, cleaner.exe and SHA256SUMS of commit $commit"
cat "$output/SHA256SUMS"
