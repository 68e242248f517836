#!/usr/bin/env bash
# Idempotent machine set-up: Debian packages for the cross build and Wine, then
# static libcrypto and libsodium for the mingw target, built once into a cache
# outside the tree and reused by every later run.
set -euo pipefail

OPENSSL_SERIES=3.0
SODIUM_SERIES=1.0.18
CACHE_ROOT="${TOLMAR_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmar-deps}"

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64 wine xvfb xauth autoconf automake libtool make cmake
  googletest osslsigncode openssl dpkg-dev xz-utils python3
  # llvm-pdbutil reads the DLL's PDB back in the symbol test
  llvm
  # the locale sources from which the build makes the tests' Chinese locale (localedef)
  locales
)
# The second compiler (COMPILER=clang): clang, against the same mingw-w64
# headers, binutils and gcc runtime as above. Only the clang build needs it.
CLANG_PACKAGES=(clang)
if [ "${COMPILER:-gcc}" = clang ]; then PACKAGES+=("${CLANG_PACKAGES[@]}"); fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
}

install_missing_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update_once
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Source lines are derived from the machine's own sources file, so no
# registry host is ever written by this project.
enable_source_lines() {
  local src=/etc/apt/sources.list.d/tolmar-src.sources
  [ -f "$src" ] && return 0
  local own=/etc/apt/sources.list.d/debian.sources
  if [ -f "$own" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$own" | $SUDO tee "$src" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/tolmar-src.list >/dev/null
    $SUDO touch "$src"
  fi
  apt_updated=0
  apt_update_once
}

# Downloads the .orig tarball of the newest available source version of NAME
# whose version starts with SERIES into the current folder; prints its path.
fetch_orig() {
  local name=$1 series=$2 v
  for v in $(apt-cache showsrc "$name" 2>/dev/null | awk '/^Version:/{print $2}' | grep "^${series}" | sort -rV -u); do
    rm -f ./*.orig.tar.*
    if apt-get source --download-only "$name=$v" >/dev/null 2>&1; then
      ls ./*.orig.tar.* 2>/dev/null | head -n 1 && return 0
    fi
  done
  return 1
}

# Runs a build step with its output in a log that is shown only on failure.
quiet() {
  local log; log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

build_openssl() {
  local prefix=$1 work tarball
  work=$(mktemp -d)
  ( cd "$work"
    tarball=$(fetch_orig openssl "$OPENSSL_SERIES") || { echo "setup: no openssl $OPENSSL_SERIES source" >&2; exit 1; }
    tar xf "$tarball"
    cd openssl-*/
    quiet ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-asm no-tests \
      no-module no-dso no-engine no-ui-console --prefix="$prefix.tmp" --libdir=lib
    quiet make -j"$(nproc)" build_libs
    quiet make install_dev )
  rm -rf "$work"
  mv "$prefix.tmp" "$prefix"
}

build_sodium() {
  local prefix=$1 work tarball
  work=$(mktemp -d)
  ( cd "$work"
    tarball=$(fetch_orig libsodium "$SODIUM_SERIES") || { echo "setup: no libsodium $SODIUM_SERIES source" >&2; exit 1; }
    tar xf "$tarball"
    cd libsodium-*/
    [ -x configure ] || quiet ./autogen.sh -s
    quiet ./configure --host=x86_64-w64-mingw32 --disable-shared --enable-static --prefix="$prefix.tmp"
    quiet make -j"$(nproc)" install )
  rm -rf "$work"
  mv "$prefix.tmp" "$prefix"
}

main() {
  install_missing_packages
  mkdir -p "$CACHE_ROOT"
  local ossl="$CACHE_ROOT/openssl-$OPENSSL_SERIES-mingw64" sod="$CACHE_ROOT/libsodium-$SODIUM_SERIES-mingw64"
  if [ ! -f "$ossl/lib/libcrypto.a" ] || [ ! -f "$sod/lib/libsodium.a" ]; then
    enable_source_lines
  fi
  if [ ! -f "$ossl/lib/libcrypto.a" ]; then
    echo "setup: building libcrypto $OPENSSL_SERIES for the target (a few minutes, once)"
    rm -rf "$ossl" "$ossl.tmp"
    build_openssl "$ossl"
  fi
  if [ ! -f "$sod/lib/libsodium.a" ]; then
    echo "setup: building libsodium $SODIUM_SERIES for the target (once)"
    rm -rf "$sod" "$sod.tmp"
    build_sodium "$sod"
  fi
  # Consumed by build.sh.
  printf 'OPENSSL_PREFIX=%s\nSODIUM_PREFIX=%s\n' "$ossl" "$sod" > "$CACHE_ROOT/prefixes.env"
}

main "$@"
