#!/usr/bin/env bash
# Configures and builds everything into $BUILD_DIR (default: build); all
# runnable programs land in $BUILD_DIR/bin. With arguments, only those targets.
#
#   scripts/build.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
cache="${TOLMAR_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmar-deps}"
# shellcheck disable=SC1091
. "$cache/prefixes.env"
# shellcheck disable=SC1091
. "$root/scripts/compiler.sh"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$TOLMAR_TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DOPENSSL_PREFIX="$OPENSSL_PREFIX" -DSODIUM_PREFIX="$SODIUM_PREFIX" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
