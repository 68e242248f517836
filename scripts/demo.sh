#!/usr/bin/env bash
# The module at work: builds, starts the suite's stand-in console and shows
# what it receives from host programs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR
"$root/scripts/build.sh" >/dev/null
echo "demo: not yet wired"
