# Sourced by the scripts: COMPILER=gcc (default) or clang picks the toolchain
# file and the default build folder, so both builds can sit side by side.
COMPILER=${COMPILER:-gcc}
case "$COMPILER" in
  gcc) TOLMAR_TOOLCHAIN=mingw64-toolchain.cmake; tolmar_default_build=build ;;
  clang) TOLMAR_TOOLCHAIN=mingw64-clang-toolchain.cmake; tolmar_default_build=build-clang ;;
  *) echo "COMPILER must be gcc or clang, not '$COMPILER'" >&2; exit 2 ;;
esac
export COMPILER TOLMAR_TOOLCHAIN
BUILD_DIR=${BUILD_DIR:-$tolmar_default_build}
