#!/usr/bin/env bash
# The release signed with a throwaway test CA and code-signing certificate:
# the signature verifies against that CA, the signed program passes the
# shipped-exe check and runs, and without its signature it is the unsigned
# build byte for byte. A wrong password, a certificate without the
# code-signing use and a missing certificate each stop the release with a
# clear error and leave the output folder as it was. Given the checkout's own
# shipped build, and the checkout has no changes, the unsigned release (built
# in a clone of its own, in another folder, later) must be that build byte for
# byte: the commit builds reproducibly.
#   release_signing_test.sh <x86_64 cleaner.exe to sign and run under wine64> [shipped cleaner.exe]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
x64_cleaner=$1
shipped=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The commit is built once, for the signed release; the others take that build.
export CLEANER_RELEASE_BUILDS="$work/builds"
passed=0
failed=0
check() {
  local label=$1
  shift
  if "$@" >>"$work/details.txt" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $label"
  fi
}

# A CA and two certificates it issued, valid for two days.
password='test password 1'
printf '%s\n' "$password" > "$work/password.txt"
printf 'not it\n' > "$work/wrong-password.txt"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=Quorax Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
issue() { # name, extended key usage
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=Quorax Test $1" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" > "$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/$1.pem" -days 2 -extfile "$work/$1.ext" 2>/dev/null
  openssl pkcs12 -export -inkey "$work/$1.key" -in "$work/$1.pem" -certfile "$work/ca.pem" \
    -out "$work/$1.p12" -passout file:"$work/password.txt"
}
issue signer codeSigning
issue server serverAuth

release() { # output folder, arguments...
  local output=$1
  shift
  "$root/scripts/release.sh" --output "$output" "$@"
}

# Signed, the password on standard input, with the caller's tracing on
# (exported, so every script of the release traces).
printf '%s\n' "$password" | env SHELLOPTS=xtrace "$root/scripts/release.sh" --output "$work/signed" \
  --certificate "$work/signer.p12" --password-stdin --ca "$work/ca.pem" --url https://example.invalid/quorax \
  >"$work/signed.log" 2>&1
check "the signed release is made" test -f "$work/signed/SHA256SUMS"
check "its signature verifies against the test CA" \
  osslsigncode verify -CAfile "$work/ca.pem" -in "$work/signed/cleaner.exe"
check "the signed program passes the shipped-exe check" \
  "$root/scripts/check-shipped-exe.sh" "$work/signed/cleaner.exe"
check "the zip holds the signed program" \
  bash -c "unzip -p '$work/signed/'quorax-cleaner-*.zip cleaner.exe | cmp - '$work/signed/cleaner.exe'"
check "SHA256SUMS covers the signed program" bash -c "cd '$work/signed' && sha256sum -c --quiet SHA256SUMS"
check "the release traced its steps, before the password and after it" \
  bash -c "grep -qF '+ work=' '$work/signed.log' && grep -qF '+ zip_name=quorax-cleaner-' '$work/signed.log'"
check "the password appears nowhere in the output, traced" bash -c "! grep -qF '$password' '$work/signed.log'"

# Unsigned, as without this feature; the signed one without its signature is it.
release "$work/unsigned" >"$work/unsigned.log" 2>&1
check "the unsigned release says so in one line" grep -qx "cleaner.exe is unsigned: no certificate was given" \
  "$work/unsigned.log"
osslsigncode remove-signature -in "$work/signed/cleaner.exe" -out "$work/stripped.exe" >/dev/null 2>&1
check "without its signature the signed program is the unsigned one" \
  cmp "$work/stripped.exe" "$work/unsigned/cleaner.exe"
if [ -n "$shipped" ] && [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  check "the unsigned release is the checkout's own build of $(git -C "$root" rev-parse --short HEAD), byte for byte" \
    cmp "$shipped" "$work/unsigned/cleaner.exe"
elif [ -n "$shipped" ]; then
  echo "the release is not compared with the checkout's build: the checkout has changes"
fi

# A signed program still runs: the x86_64 build of the same sources, signed
# the same way, scans a clean machine under Wine, in a prefix of its own (the
# scenarios' run beside this test plants values in theirs).
WINEPREFIX_OVERRIDE="$work/prefix" source "$root/scripts/wine-prefix.sh"
osslsigncode sign -pkcs12 "$work/signer.p12" -readpass "$work/password.txt" -h sha256 \
  -in "$x64_cleaner" -out "$work/cleaner-x64.exe" >/dev/null 2>&1
mkdir -p "$work/scan"
(cd "$work/scan" && /usr/lib/wine/wine64 "$work/cleaner-x64.exe" /s >/dev/null 2>&1 </dev/null)
code=$?
check "the signed program scans a clean machine, exit 2 (was $code)" test "$code" -eq 2
# What README.txt says of the switches and exit codes is what the program
# shows: each line of its usage text's tables, in the zip's README.txt too.
(cd "$work/scan" && /usr/lib/wine/wine64 "$work/cleaner-x64.exe" /? </dev/null | tr -d '\r' >"$work/usage.txt" 2>&1)
unzip -p "$work/unsigned/"quorax-cleaner-*.zip README.txt | tr -d '\r' >"$work/README.txt"
check "the usage text shows the switches and the exit codes" \
  bash -c "grep -qx '  /s - Silent mode.' '$work/usage.txt' && grep -q '^  11   the threat is still there' '$work/usage.txt'"
check "README.txt holds every line of them" \
  bash -c "sed -n '/^Options:\$/,\$p' '$work/usage.txt' | grep -v -e '^Options:\$' -e '^Exit codes:\$' -e '^\$' |
    grep -vxF -f '$work/README.txt' | { ! grep -q .; }"
check "the zip holds the deployment scripts, with CRLF line ends" \
  bash -c "for file in Logon.cmd App-Install.ps1 App-Detect.ps1 Remediation-Detect.ps1 Remediation-Fix.ps1 README.txt; do
      unzip -p '$work/unsigned/'quorax-cleaner-*.zip deploy/\$file | grep -q \$'\\r\$' || exit 1; done"

# Each error stops the release with its reason; the output folder stays.
refused() { # label, expected message, arguments...
  local label=$1 message=$2
  shift 2
  mkdir -p "$work/kept"
  echo previous > "$work/kept/marker"
  release "$work/kept" "$@" >"$work/refused.log" 2>&1 </dev/null
  local code=$?
  check "$label: the release stops" test "$code" -ne 0
  check "$label: it says why" grep -qF "$message" "$work/refused.log"
  check "$label: the output folder is as it was" \
    bash -c "[ \"\$(ls -A '$work/kept')\" = marker ] && grep -qx previous '$work/kept/marker'"
}
refused "a wrong password" "cannot be opened: wrong password" \
  --certificate "$work/signer.p12" --password-file "$work/wrong-password.txt" --ca "$work/ca.pem"
refused "a certificate without the code-signing use" "is not for code signing" \
  --certificate "$work/server.p12" --password-file "$work/password.txt" --ca "$work/ca.pem"
refused "a missing certificate" "does not exist" \
  --certificate "$work/missing.p12" --password-file "$work/password.txt" --ca "$work/ca.pem"
refused "no password" "needs --password-file FILE or --password-stdin" --certificate "$work/signer.p12"
# A terminal on standard input would show the password as it is typed.
mkdir -p "$work/kept"
timeout 120 script -qec "'$root/scripts/release.sh' --output '$work/kept' --certificate '$work/signer.p12' \
  --password-stdin --ca '$work/ca.pem'" /dev/null >"$work/terminal.log" 2>&1 </dev/null
check "a password read from a terminal: refused" grep -qF "reads no terminal" "$work/terminal.log"

if [ "$failed" -gt 0 ]; then
  echo "--- details"
  cat "$work/details.txt" "$work/signed.log"
fi
echo "signing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
