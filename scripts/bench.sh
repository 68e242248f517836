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
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/detour_bench.exe" | tr -d '\r'
# Commits with other threads; a hook set's install against one commit.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_commits.exe" | tr -d '\r'
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_file_rules.exe" | tr -d '\r'
# URL checks and the warning page address.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_url.exe" | tr -d '\r'
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_explorer_rules.exe" | tr -d '\r'
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_dlp.exe" | tr -d '\r'
# The outbound-file detours: a clipboard read in a burst, ShowWindow of a plain window.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_dlp_hooks.exe" | tr -d '\r'
# WeChat's message-text hook and the built-in browser's navigation detour.
"$root/scripts/wine-run.sh" "$BUILD_DIR/bin/bench_wechat.exe" | tr -d '\r'
