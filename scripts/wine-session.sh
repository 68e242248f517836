#!/usr/bin/env bash
# Sourced by the scripts: starts Xvfb and the build tree's Wine prefix, and
# stops both again when the calling script exits.
# Needs BUILD_DIR (absolute).
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
tolmar_xvfb_pid=""
tolmar_session_stop() {
  WINEPREFIX="$BUILD_DIR/wineprefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$tolmar_xvfb_pid" ] && kill "$tolmar_xvfb_pid" >/dev/null 2>&1 || true
  rm -f "$BUILD_DIR/display"
}
tolmar_session_start() {
  # The display must exist before the first Wine process of the run.
  WINEPREFIX="$BUILD_DIR/wineprefix" wineserver -k >/dev/null 2>&1 || true
  local fifo; fifo=$(mktemp -u); mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  tolmar_xvfb_pid=$!
  local n; read -r n <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$n"
  echo "$DISPLAY" >"$BUILD_DIR/display"
  trap tolmar_session_stop EXIT
  "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" "$WINEPREFIX"
}
