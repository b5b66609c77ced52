#!/usr/bin/env bash
# Times a clean machine's scan, cleaner.exe /s, against reg query of the
# current user's Run key (one start, as a script reads one key) and of every
# key the cleaner compares (one reg query started for each), each started
# the same way under wine64 in a prefix of its own; prints the mean wall
# time and the mean processor time (user and system, of the started
# program and its children) of each, and the scan's ratios to both. With
# idle programs, that many idle programs of the user (the tests' file
# holder) run beside the scans, which then sweep them too. Builds nothing:
# run scripts/build.sh first.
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

query_run_key() {
  "$wine_loader" reg query "${keys[0]}" || true
}

# "wall processor": mean seconds of one start of the command, after one
# start to warm up.
mean_seconds() {
  "$@" >/dev/null 2>&1 || true
  local timings="$work/timings" TIMEFORMAT='%R %U %S'
  : >"$timings"
  for _ in $(seq "$runs"); do { time "$@" >/dev/null 2>&1 || true; } 2>>"$timings"; done
  awk '{ wall += $1; processor += $2 + $3 } END { printf "%.4f %.4f\n", wall / NR, processor / NR }' "$timings"
}

# Each idle program holds a file of its own until the prefix's end.
for index in $(seq "$idle"); do
  : >"$work/held-$index"
  "$wine_loader" "$holder" "Z:${work//\//\\}\\held-$index" </dev/null >/dev/null 2>&1 &
done
[ "$idle" -eq 0 ] || sleep 10
read -r scan_wall scan_cpu < <(mean_seconds "$wine_loader" "$cleaner" /s)
read -r one_wall one_cpu < <(mean_seconds query_run_key)
read -r every_wall every_cpu < <(mean_seconds query_every_key)
awk -v sw="$scan_wall" -v sc="$scan_cpu" -v ow="$one_wall" -v oc="$one_cpu" -v ew="$every_wall" -v ec="$every_cpu" \
  -v keys="${#keys[@]}" 'BEGIN {
    printf "                          wall      processor\n"
    printf "cleaner.exe /s:           %.3f s   %.3f s\n", sw, sc
    printf "reg query, the Run key:   %.3f s   %.3f s   (ratio %.2f, %.2f)\n", ow, oc, sw / ow, sc / oc
    printf "reg query, %2d keys:       %.3f s   %.3f s   (ratio %.2f, %.2f)\n", keys, ew, ec, sw / ew, sc / ec
  }'
[ "$idle" -eq 0 ] || echo "idle programs:  $idle"
