#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test under Wine.
# Extra arguments go to ctest (for example: -R monitor_registry -V).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC1091
. "$root/scripts/compiler.sh"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR
"$root/scripts/build.sh"
# shellcheck disable=SC1091
. "$root/scripts/wine-session.sh"
# The prefixes the tests use besides the main one, one a line (written by
# cmake/TolmarTest.cmake).
prefixes=()
[ -f "$BUILD_DIR/wine-prefixes" ] && mapfile -t prefixes <"$BUILD_DIR/wine-prefixes"
tolmar_session_start "${prefixes[@]}"
cd "$BUILD_DIR"
set +e
ctest --output-on-failure -j"${TEST_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}" "$@"
status=$?
exit $status
