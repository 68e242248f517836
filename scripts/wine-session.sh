#!/usr/bin/env bash
# Sourced by the scripts: one Wine session per run over the build tree's
# prefix. tolmar_session_start starts Xvfb, then a wineserver that stays until
# the end, boots the prefix's services and keeps one idle Wine program alive so
# they stay up; all of them get /dev/null as standard handles, so no test
# program later inherits them (or holds its output open). Everything is
# stopped when the calling script exits.
# Needs BUILD_DIR (absolute).
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
tolmar_xvfb_pid=""
tolmar_session_stop() {
  set +e  # every step runs, whatever the one before did
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  # Programs of this prefix whose wineserver died under them do not notice
  # the kill; they are ended by their process id.
  local env pid
  for env in $(grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${env#/proc/}; pid=${pid%/environ}
    case $(readlink "/proc/$pid/exe") in */wine/wine64* | */wine/wineserver*) kill -9 "$pid" 2>/dev/null ;; esac
  done
  [ -n "$tolmar_xvfb_pid" ] && kill "$tolmar_xvfb_pid" >/dev/null 2>&1
  rm -f "$BUILD_DIR/display" "$BUILD_DIR/wine-session.fifo"
  return 0
}
tolmar_session_start() {
  trap tolmar_session_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  wineserver -k >/dev/null 2>&1 || true  # a server left by an earlier run
  # The display must exist before the first Wine process of the run.
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
  tolmar_xvfb_pid=$!
  local n; read -r n <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$n"
  echo "$DISPLAY" >"$BUILD_DIR/display"
  "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" "$WINEPREFIX"
  local idle="$BUILD_DIR/wine-session.fifo"
  rm -f "$idle"
  mkfifo "$idle"
  {
    # Debian's wrapper passes -p0 (exit when idle); the last -p wins.
    wineserver -p
    # GetDesktopWindow boots the services and the desktop.
    wine rundll32.exe user32.dll,GetDesktopWindow
    # The idle program: find.exe reading a pipe that never ends (opened for
    # reading and writing, so it always has a writer).
    wine find.exe "" <>"$idle" &
  } </dev/null >/dev/null 2>&1 || true
  export TOLMAR_WINE_SESSION="$WINEPREFIX"
}
