#!/usr/bin/env bash
# Creates a Wine prefix once (quietly) and waits for its wineserver to settle.
set -u
export WINEPREFIX=$1
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9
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
