#!/usr/bin/env bash
# Creates a Wine prefix once (quietly) and waits for its wineserver to settle.
#   wine-prefix.sh DIR [TEMPLATE]
# With TEMPLATE (a prefix no wineserver runs on), a new DIR is a copy of it
# instead of a new boot: the same files and settings in a fraction of a
# second, where a boot takes 15 s and more.
set -u
export WINEPREFIX=$1
template=${2:-}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/system.reg" ] && [ -n "$template" ] && [ -f "$template/system.reg" ]; then
  # Copied beside it, then moved in, so that an interrupted copy leaves no
  # prefix that looks made. The file "wineserver" names the template's
  # folder for server sockets under /tmp; the copy makes its own.
  rm -rf "$WINEPREFIX.copy"
  if cp -a "$template" "$WINEPREFIX.copy"; then
    rm -f "$WINEPREFIX.copy/wineserver"
    rm -rf "$WINEPREFIX"
    mv "$WINEPREFIX.copy" "$WINEPREFIX"
  else
    rm -rf "$WINEPREFIX.copy"
  fi
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  # A program that faults (an undefined-behaviour trap, say) gets winedbg's
  # backtrace on its stderr and ends, instead of a crash dialog on the
  # display that holds it until the test times out.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
fi
# Top-level windows are not handed to a window manager: the test display has
# none, and for a managed window Wine waits up to 2 s for one to confirm each
# hide (every dialog took 2 s more to close, and its call to return). Also
# set in a prefix made before this setting existed.
if ! awk '/^\[/ { in_x11 = ($0 ~ /^\[Software\\\\Wine\\\\X11 Driver\]/) }
          in_x11 && /^"Managed"="N"/ { found = 1 } END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wineserver -w
fi
