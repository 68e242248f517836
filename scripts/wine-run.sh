#!/usr/bin/env bash
# Runs one Windows program under Wine in the build tree's private prefix
# (WINEPREFIX when set: a test's own prefix, cmake/TolmarTest.cmake).
# Used by ctest (CMAKE_CROSSCOMPILING_EMULATOR) and by the scripts; usable by
# hand. TOLMAR_WINVER=win10|win7|... makes Wine report that version to this
# program. Inside a session (scripts/wine-session.sh), a process that got this
# program's output pipe while it ran and still holds it after it exited is
# named, ended, and fails the run: left alone, it would keep ctest waiting for
# the end of the output.
set -u
prog=$1; shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin_dir=$(cd "$(dirname "$prog")" && pwd)
build_dir=${TOLMAR_BUILD_DIR:-$(dirname "$bin_dir")}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
# While a session runs, the prefix's own display (its services are on it);
# by hand, the one given, else the prefix's.
if [ -f "$WINEPREFIX.display" ] && { [ -n "${TOLMAR_WINE_SESSION:-}" ] || [ -z "${DISPLAY:-}" ]; }; then
  DISPLAY=$(cat "$WINEPREFIX.display"); export DISPLAY
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$here/wine-prefix.sh" "$WINEPREFIX" >/dev/null 2>&1
fi
if [ -n "${TOLMAR_WINVER:-}" ]; then
  wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$(basename "$prog")" /v Version /d "$TOLMAR_WINVER" /f \
    </dev/null >/dev/null 2>&1
fi

# The pipes among this script's standard output and error ("pipe:[inode]").
pipes=$(for fd in 1 2; do readlink "/proc/$$/fd/$fd"; done | grep '^pipe:' | sort -u)
[ -n "${TOLMAR_WINE_SESSION:-}" ] && [ -n "$pipes" ] || exec wine "$prog" "$@"

# Processes that hold the write end of one of them, other than this script,
# its own helpers and the wineserver (which keeps a copy for each Windows
# handle on it; it lets go when the processes found here end).
writers() {
  local pipe entry pid fd flags
  for pipe in $pipes; do
    for entry in $(find /proc/[0-9]*/fd -lname "${pipe//[/\\[}" 2>/dev/null); do
      pid=${entry#/proc/}; pid=${pid%%/*}; fd=${entry##*/}
      flags=$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$pid/fdinfo/$fd" 2>/dev/null)
      [ $(( 8#${flags:-0} & 3 )) -ne 0 ] || continue  # O_WRONLY or O_RDWR
      case $(cat "/proc/$pid/comm" 2>/dev/null) in wineserver*) continue ;; esac
      is_ours "$pid" || echo "$pid"
    done
  done | sort -u
}
is_ours() {
  local pid=$1
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    [ "$pid" = $$ ] && return 0
    pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
  done
  return 1
}
# Writers now that were not writers before the program started (a script that
# runs several programs shares its output with all of them).
new_writers() {
  local pid
  for pid in $(writers); do
    case " $before " in *" $pid "*) ;; *) echo "$pid" ;; esac
  done
}

before=$(writers | tr '\n' ' ')
wine "$prog" "$@"
status=$?
# A process the program ended just before it exited may take a moment to go.
for _ in $(seq 1 25); do
  lingering=$(new_writers)
  [ -z "$lingering" ] && exit $status
  sleep 0.2
done
echo "wine-run.sh: $(basename "$prog") exited with status $status, but these processes still hold its output;" \
  "ending them:" >&2
ps -o pid=,args= -p "$(echo $lingering | tr ' ' ,)" >&2
kill $lingering 2>/dev/null
sleep 1
kill -9 $lingering 2>/dev/null
exit $(( status ? status : 1 ))
