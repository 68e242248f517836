#!/usr/bin/env bash
# Builds and runs the benchmarks under Wine; prints one "name: value" line per
# figure (all measured in this one run, medians over rounds).
# BENCH_CPUS (a taskset CPU list, e.g. 12-14) runs each timed program on
# those CPUs only, away from whatever else the machine runs; the build, the
# Wine session's services and the memory figures stay on the caller's CPUs.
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
# One timed program, on BENCH_CPUS when that is set.
bench() {
  local pin=()
  [ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
  "${pin[@]}" "$root/scripts/wine-run.sh" "$BUILD_DIR/bin/$1" | tr -d '\r'
}
load
echo "bench_cpus: ${BENCH_CPUS:-any}"
bench detour_bench.exe
# Commits with other threads; a hook set's install against one commit.
bench bench_commits.exe
bench bench_file_rules.exe
# URL checks (the vendor's host, any other host up to the suite's query) and
# the warning page address.
bench bench_url.exe
# Explorer's create rule, alone and through the NtCreateFile + NtClose detours.
bench bench_explorer_rules.exe
# The DLP verdict from its cache with 10 and 100,000 paths seen (also shuffled,
# and through the 8-bit entry), what the cache keeps after a burst of 200,000
# paths (half of them stale), and its memory at its cap with 1,024-character paths.
bench bench_dlp.exe
# The outbound-file detours: a clipboard read in a burst (and its time over
# the unhooked read), ShowWindow of a plain window.
bench bench_dlp_hooks.exe
# WeChat's message-text hook (a malformed text, a well-formed one, one with a
# link) and the built-in browser's navigation detour (about:blank, https).
bench bench_wechat.exe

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
# The injector's share: a stand-in module that only exports InitMonitor,
# injected the same way; the module's own share is what the shipped DLL adds
# above it.
shipped="$BUILD_DIR/ship/Tolmar64.dll"
stub="$BUILD_DIR/bin/init_monitor_stub.dll"
alone=$(host_private_kb wine "$host")
with=$(host_private_kb wine "$BUILD_DIR/bin/tolmar-inject.exe" --dll "Z:$shipped" -- "$host")
with_stub=$(host_private_kb wine "$BUILD_DIR/bin/tolmar-inject.exe" --dll "Z:$stub" -- "$host")
echo "host_private_kb: $alone"
echo "host_private_with_module_kb: $with"
echo "host_private_with_stand_in_kb: $with_stub"
echo "module_private_kb_added: $((with - alone))"
awk -v a="$((with - alone))" 'BEGIN { printf "module_private_kb_added_goal_ratio: %.2f\n", a / 3000 }'  # goal: at most 1
echo "module_own_private_kb: $((with - with_stub))"
awk -v a="$((with - with_stub))" 'BEGIN { printf "module_own_private_kb_goal_ratio: %.2f\n", a / 800 }'  # goal: at most 1
load
