#!/usr/bin/env bash
# Sourced by the scripts: one Wine session per run over the build tree's
# prefix $BUILD_DIR/wineprefix, and over each further prefix given to
# tolmar_session_start (the tests that run in one, cmake/TolmarTest.cmake,
# PREFIX). Each prefix gets its own display (Xvfb; its number in the file
# PREFIX.display), a wineserver that stays until the end, its services booted
# and one idle Wine program alive so they stay up; all of them get /dev/null
# as standard handles, so no test program later inherits them (or holds its
# output open). Everything is stopped when the calling script exits.
# Needs BUILD_DIR (absolute).
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
tolmar_session_prefixes=()
tolmar_xvfb_pids=()

tolmar_prefix_stop() {
  local prefix=$1 env pid
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1
  # Programs of this prefix whose wineserver died under them do not notice
  # the kill; they are ended by their process id.
  for env in $(grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${env#/proc/}; pid=${pid%/environ}
    case $(readlink "/proc/$pid/exe") in */wine/wine64* | */wine/wineserver*) kill -9 "$pid" 2>/dev/null ;; esac
  done
  rm -f "$prefix.display" "$prefix.idle"
}

tolmar_session_stop() {
  set +e  # every step runs, whatever the one before did
  local prefix
  for prefix in "${tolmar_session_prefixes[@]}"; do tolmar_prefix_stop "$prefix"; done
  [ ${#tolmar_xvfb_pids[@]} -gt 0 ] && kill "${tolmar_xvfb_pids[@]}" >/dev/null 2>&1
  return 0
}

# A display for PREFIX; its number goes to PREFIX.display. The display must
# exist before the first Wine process of the prefix.
tolmar_prefix_display() {
  local prefix=$1 fifo n
  fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" </dev/null >/dev/null 2>&1 &
  tolmar_xvfb_pids+=($!)
  read -r n <"$fifo"; rm -f "$fifo"
  echo ":$n" >"$prefix.display"
}

# The prefix's lasting wineserver, its services and the idle program.
tolmar_prefix_boot() {
  local prefix=$1 idle="$1.idle"
  rm -f "$idle"
  mkfifo "$idle"
  export WINEPREFIX=$prefix
  DISPLAY=$(cat "$prefix.display"); export DISPLAY
  {
    # Debian's wrapper passes -p0 (exit when idle); the last -p wins.
    wineserver -p
    # GetDesktopWindow boots the services and the desktop.
    wine rundll32.exe user32.dll,GetDesktopWindow
    # The idle program: find.exe reading a pipe that never ends (opened for
    # reading and writing, so it always has a writer).
    wine find.exe "" <>"$idle" &
  } </dev/null >/dev/null 2>&1 || true
}

# tolmar_session_start [PREFIX...]: the main prefix and the given ones.
tolmar_session_start() {
  trap tolmar_session_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  tolmar_session_prefixes=("$WINEPREFIX" "$@")
  local prefix here boots=()
  here=$(dirname "${BASH_SOURCE[0]}")
  for prefix in "${tolmar_session_prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true  # a server left by an earlier run
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
    tolmar_prefix_display "$prefix"
  done
  export DISPLAY; DISPLAY=$(cat "$WINEPREFIX.display")
  # The others are copies of the main prefix while no server runs on it.
  "$here/wine-prefix.sh" "$WINEPREFIX"
  for prefix in "${tolmar_session_prefixes[@]:1}"; do
    DISPLAY=$(cat "$prefix.display") "$here/wine-prefix.sh" "$prefix" "$WINEPREFIX"
  done
  for prefix in "${tolmar_session_prefixes[@]}"; do
    (tolmar_prefix_boot "$prefix") &
    boots+=($!)
  done
  wait "${boots[@]}"
  export TOLMAR_WINE_SESSION="$WINEPREFIX"
}
