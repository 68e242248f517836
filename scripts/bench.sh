#!/usr/bin/env bash
# Builds and runs every benchmark under Wine; each prints its figures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR
"$root/scripts/build.sh" >/dev/null
# shellcheck disable=SC1091
. "$root/scripts/wine-session.sh"
tolmar_session_start
for bench in "$BUILD_DIR"/bin/bench_*.exe; do
  [ -e "$bench" ] || continue
  "$root/scripts/wine-run.sh" "$bench"
done
