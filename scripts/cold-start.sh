#!/usr/bin/env bash
# Runs scripts/test.sh as on a machine that never ran Wine, RUNS times in a row
# (default 3): each run gets a fresh HOME (so no Wine state under ~/.cache,
# ~/.local, ~/.config or ~/.wine), a fresh build folder with fresh prefixes,
# and one busy process per core (`nproc` of them) for its whole length. The
# built dependencies in the deps cache are kept. Prints one line per run and
# exits non-zero if any run failed; the log of a failed run is kept.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-3}
shift $(( $# > 0 ? 1 : 0 ))
deps="${TOLMAR_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmar-deps}"
busy=${COLD_START_BUSY:-$(nproc)}

busy_pids=()
stop_busy() {
  [ "${#busy_pids[@]}" -gt 0 ] && kill "${busy_pids[@]}" 2>/dev/null
  wait "${busy_pids[@]}" 2>/dev/null
  busy_pids=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# test_time LOG NAME: the seconds ctest gave test NAME.
test_time() { sed -n "s/.* $2 \.*[^0-9]*\([0-9.]*\) sec.*/\1/p" "$1" | head -n 1; }

failed=0
for run in $(seq 1 "$runs"); do
  work=$(mktemp -d /tmp/tolmar-cold.XXXXXX)
  mkdir -p "$work/home"
  for _ in $(seq 1 "$busy"); do
    ( while :; do :; done ) &
    busy_pids+=($!)
  done
  start=$(date +%s)
  env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u WINEPREFIX -u DISPLAY \
    HOME="$work/home" TOLMAR_DEPS_CACHE="$deps" BUILD_DIR="$work/build" \
    "$root/scripts/test.sh" "$@" >"$work/test.log" 2>&1
  status=$?
  stop_busy
  log="$work/test.log"
  summary=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1)
  printf 'cold-start run %d: exit %d, %ds, %s busy; deps_smoke %ss, hook_decoder %ss; %s\n' "$run" "$status" \
    $(( $(date +%s) - start )) "$busy" "$(test_time "$log" deps_smoke)" "$(test_time "$log" hook_decoder)" \
    "${summary:-no ctest summary}"
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    failed=1
    cp "$work/build/Testing/Temporary/LastTest.log" "$work/" 2>/dev/null
    rm -rf "$work/build" "$work/home"
    echo "cold-start run $run: logs kept in $work" >&2
  fi
done
exit $failed
