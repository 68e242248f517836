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
# Two tests per core, at most 8 (TEST_JOBS to choose): a test spends most of
# its time waiting for the programs it drives, so two cores run the suite
# four at a time in about two thirds of the time they take two at a time.
# More than 8 gain nothing: the longest chain of tests that share a lock in
# one prefix takes as long.
cores=$(nproc)
ctest --output-on-failure -j"${TEST_JOBS:-$(( 2 * cores > 8 ? 8 : 2 * cores ))}" "$@"
status=$?
exit $status
