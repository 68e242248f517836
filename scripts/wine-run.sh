#!/usr/bin/env bash
# Runs one Windows program under Wine in the build tree's private prefix.
# Used by ctest (CMAKE_CROSSCOMPILING_EMULATOR) and by the scripts.
# TOLMAR_WINVER=win10|win7|... makes Wine report that version to this program.
set -u
prog=$1; shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin_dir=$(cd "$(dirname "$prog")" && pwd)
build_dir=${TOLMAR_BUILD_DIR:-$(dirname "$bin_dir")}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
if [ -z "${DISPLAY:-}" ] && [ -f "$build_dir/display" ]; then
  DISPLAY=$(cat "$build_dir/display"); export DISPLAY
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$here/wine-prefix.sh" "$WINEPREFIX" >/dev/null 2>&1
fi
if [ -n "${TOLMAR_WINVER:-}" ]; then
  wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$(basename "$prog")" /v Version /d "$TOLMAR_WINVER" /f >/dev/null 2>&1
fi
exec wine "$prog" "$@" 2> >(grep -v -E 'wine32 is missing|multiarch|dpkg --add-architecture|apt-get install wine32' >&2)
