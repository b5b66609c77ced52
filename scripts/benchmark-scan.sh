#!/usr/bin/env bash
# Times a clean machine's scan, cleaner.exe /s, against reg query of the same
# keys (one reg query started for each, as a script that reads them would),
# each started the same way under wine64 in a prefix of its own; prints both
# means and their ratio. With idle programs, that many idle programs of the
# user (the tests' file holder) run beside the scans, which then sweep them
# too. Builds nothing: run scripts/build.sh first.
# Usage: scripts/benchmark-scan.sh [runs, default 20] [idle programs, default 0]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
idle=${2:-0}
cleaner="$root/build/x64/src/cleaner.exe"
holder="$root/build/x64/tests/file_holder.exe"
[ -f "$cleaner" ] || { echo "no $cleaner: run scripts/build.sh first" >&2; exit 1; }
[ "$idle" -eq 0 ] || [ -f "$holder" ] || { echo "no $holder: run scripts/build.sh first" >&2; exit 1; }
source "$root/scripts/wine-prefix.sh" benchmark-prefix
work=$(mktemp -d)
trap 'rm -rf "$work"; stop_wineserver' EXIT
cd "$work"
# The keys the cleaner compares, in a 64-bit prefix: both views of the
# machine-wide ones.
current='Software\Microsoft\Windows\CurrentVersion'
nt='Software\Microsoft\Windows NT\CurrentVersion'
keys=("HKCU\\$current\\Run" "HKCU\\$current\\RunOnce" "HKCU\\$current\\Policies\\Explorer\\Run"
      "HKCU\\$nt\\Windows" "HKCU\\$nt\\Winlogon")
for machine_key in Run RunOnce 'Policies\Explorer\Run'; do
  keys+=("HKLM\\$current\\$machine_key" "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\$machine_key")
done

query_every_key() {
  local key
  for key in "${keys[@]}"; do "$wine_loader" reg query "$key" || true; done
}

# Mean seconds of one start of the command, after one start to warm up.
mean_seconds() {
  "$@" >/dev/null 2>&1 || true
  local start end
  start=$(date +%s.%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s.%N)
  awk -v start="$start" -v end="$end" -v runs="$runs" 'BEGIN { print (end - start) / runs }'
}

# Each idle program holds a file of its own until the prefix's end.
for index in $(seq "$idle"); do
  : >"$work/held-$index"
  "$wine_loader" "$holder" "Z:${work//\//\\}\\held-$index" </dev/null >/dev/null 2>&1 &
done
[ "$idle" -eq 0 ] || sleep 10
scan=$(mean_seconds "$wine_loader" "$cleaner" /s)
query=$(mean_seconds query_every_key)
awk -v scan="$scan" -v query="$query" \
  'BEGIN { printf "cleaner.exe /s: %.3f s\nreg query:      %.3f s (each key)\nratio:          %.2f\n", scan, query, scan / query }'
[ "$idle" -eq 0 ] || echo "idle programs:  $idle"
