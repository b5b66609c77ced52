#!/usr/bin/env bash
# Times a clean machine's scan, cleaner.exe /s, against reg query of the
# current user's Run key (one start, as a script reads one key) and of every
# key the cleaner compares (one reg query started for each), each started
# the same way under wine64 in a prefix of its own; prints the mean wall
# time, the mean processor time and the wineserver's mean processor time
# for each, and the scan's ratios to both. The processor time is that of
# every process a start runs, as perf counts it: Wine starts each Windows
# program through a double fork, so the shell's count of its children
# misses reg.exe (which `wine64 reg` starts through start.exe) and whatever
# else a start begins. With idle programs, that many idle programs of the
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
command -v perf >/dev/null || { echo "no perf: apt-get install linux-perf" >&2; exit 1; }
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

# The wineserver of this prefix, whose processor time is read from /proc.
wineserver_pid() {
  local pid
  for pid in $(pgrep -x wineserver64) $(pgrep -x wineserver); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "$pid"; return; }
  done
  echo "no wineserver of $WINEPREFIX runs" >&2
  exit 1
}

# Seconds of processor time the process has had, user and system.
process_seconds() {
  awk -v ticks="$(getconf CLK_TCK)" '{ printf "%.4f\n", ($14 + $15) / ticks }' "/proc/$1/stat"
}

# Nanoseconds since the epoch.
now() { date +%s%N; }

# "wall processor server": mean seconds of one start of the command, after
# one start to warm up: its wall time, alone; then, in as many starts under
# perf (which adds to the wall time), the processor time of every process
# it ran (perf's task clock, counted through every fork) and the
# wineserver's over the same starts.
mean_seconds() {
  "$@" >/dev/null 2>&1 || true
  local begin wall server_before processor=0
  begin=$(now)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1 || true; done
  wall=$(( $(now) - begin ))
  server_before=$(process_seconds "$server")
  for _ in $(seq "$runs"); do
    perf stat -x, -e task-clock -o "$work/perf" -- "$@" >/dev/null 2>&1 || true
    processor=$(awk -F, -v sum="$processor" '$3 ~ /^task-clock/ { sum += $1 } END { print sum }' "$work/perf")
  done
  awk -v wall="$wall" -v processor="$processor" -v before="$server_before" -v after="$(process_seconds "$server")" \
    -v runs="$runs" 'BEGIN { printf "%.4f %.4f %.4f\n", wall / 1e9 / runs, processor / 1000 / runs, (after - before) / runs }'
}

# Each idle program holds a file of its own until the prefix's end.
for index in $(seq "$idle"); do
  : >"$work/held-$index"
  "$wine_loader" "$holder" "Z:${work//\//\\}\\held-$index" </dev/null >/dev/null 2>&1 &
done
[ "$idle" -eq 0 ] || sleep 10
server=$(wineserver_pid)
read -r scan_wall scan_cpu scan_server < <(mean_seconds "$wine_loader" "$cleaner" /s)
read -r one_wall one_cpu one_server < <(mean_seconds "$wine_loader" reg query "${keys[0]}")
# One shell runs the eleven starts, as a script would.
read -r every_wall every_cpu every_server < <(mean_seconds bash -c 'for key; do "$0" reg query "$key" || true; done' \
  "$wine_loader" "${keys[@]}")
awk -v sw="$scan_wall" -v sc="$scan_cpu" -v ss="$scan_server" -v ow="$one_wall" -v oc="$one_cpu" -v os="$one_server" \
  -v ew="$every_wall" -v ec="$every_cpu" -v es="$every_server" -v keys="${#keys[@]}" 'BEGIN {
    printf "                          wall      processor  wineserver\n"
    printf "cleaner.exe /s:           %.3f s   %.3f s    %.3f s\n", sw, sc, ss
    printf "reg query, the Run key:   %.3f s   %.3f s    %.3f s   (ratio %.2f, %.2f, %.2f)\n", ow, oc, os, sw / ow, sc / oc, ss / os
    printf "reg query, %2d keys:       %.3f s   %.3f s    %.3f s   (ratio %.2f, %.2f, %.2f)\n", keys, ew, ec, es, sw / ew, sc / ec, ss / es
  }'
[ "$idle" -eq 0 ] || echo "idle programs:  $idle"
