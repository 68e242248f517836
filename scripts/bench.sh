#!/usr/bin/env bash
# Builds and runs the benchmarks under Wine; prints one "name: value" line per
# figure (all measured in this one run, medians over rounds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC1091
. "$root/scripts/compiler.sh"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR
"$root/scripts/build.sh" >/dev/null
# shellcheck disable=SC1091
. "$root/scripts/wine-session.sh"
tolmar_session_start
load() { echo "load_average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
load
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/detour_bench.exe" | tr -d '\r'
# Commits with other threads; a hook set's install against one commit.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_commits.exe" | tr -d '\r'
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_file_rules.exe" | tr -d '\r'
# URL checks and the warning page address.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_url.exe" | tr -d '\r'
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_explorer_rules.exe" | tr -d '\r'
# The DLP verdict from its cache with 10 and 100,000 paths seen, and what the
# cache keeps after a burst of 200,000 paths (half of them stale).
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_dlp.exe" | tr -d '\r'
# The outbound-file detours: a clipboard read in a burst, ShowWindow of a plain window.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_dlp_hooks.exe" | tr -d '\r'
# WeChat's message-text hook and the built-in browser's navigation detour.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_wechat.exe" | tr -d '\r'

# The module's private memory in a host: Wine's notepad copied to chrome.exe,
# its anonymous resident memory (RssAnon of its Linux process: under Wine,
# GetProcessMemoryInfo reports no private usage) once start-up is over, alone
# and with the shipped DLL loaded and started by the injector, in this run.
memory_dir="$BUILD_DIR/bench-memory"
mkdir -p "$memory_dir"
host="$memory_dir/chrome.exe"
for wine_programs in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows; do
  [ -f "$wine_programs/notepad.exe" ] && cp "$wine_programs/notepad.exe" "$host" && break
done
# The Linux process whose program is the host (its first argument is the
# host's Unix path under Wine).
host_pid() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    # A process may end between the glob and the read: its error is not news.
    [ "$( { tr '\0' '\n' <"$f"; } 2>/dev/null | head -n 1)" = "$host" ] && { f=${f#/proc/}; echo "${f%/cmdline}"; return; }
  done
}
# Starts the command, waits until the host's RssAnon has not changed for a
# second (at most 20 s), prints it in KB and ends the host by its id.
host_private_kb() {
  "$@" </dev/null >/dev/null 2>&1 &
  local launcher=$! pid="" kb="" last="" steady=0
  for _ in $(seq 1 80); do
    sleep 0.25
    [ -n "$pid" ] || pid=$(host_pid)
    [ -n "$pid" ] || continue
    kb=$(sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null)
    if [ -n "$kb" ] && [ "$kb" = "$last" ]; then steady=$((steady + 1)); else steady=0; fi
    last=$kb
    [ "$steady" -ge 4 ] && break
  done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait "$launcher" 2>/dev/null || true
  echo "${kb:-0}"
}
shipped="$BUILD_DIR/ship/Tolmar64.dll"
alone=$(host_private_kb wine "$host")
with=$(host_private_kb wine "$BUILD_DIR/bin/tolmar-inject.exe" --dll "Z:$shipped" -- "$host")
echo "host_private_kb: $alone"
echo "host_private_with_module_kb: $with"
echo "module_private_kb_added: $((with - alone))"
awk -v a="$((with - alone))" 'BEGIN { printf "module_private_kb_added_goal_ratio: %.2f\n", a / 3000 }'  # goal: at most 1
load
