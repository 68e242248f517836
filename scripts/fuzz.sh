#!/usr/bin/env bash
# Fuzzes the module's parsers of outside input in-process under Wine
# (tolmar-fuzz.exe, tests/fuzz). Not part of scripts/test.sh, which runs a
# short smoke of every target (fuzz_smoke).
#
#   scripts/fuzz.sh [--inputs N] [--seed S] [--start I] [--jobs J] [--time-limit MS] [TARGET...]
#   scripts/fuzz.sh --replay HEX TARGET      one input, exactly as a finding printed it
#   scripts/fuzz.sh --list                   the targets
#
# COMPILER=clang fuzzes the clang build (undefined behaviour traps).
# Defaults: 1000000 inputs per target, a new seed (printed), every target,
# min(nproc, 4) targets at a time. Each target runs in its own process; its
# output goes to $BUILD_DIR/fuzz/SEED/TARGET.log. A finding prints the seed,
# the input's index and its bytes in hex; "--seed S --start I --inputs 1
# TARGET" or "--replay HEX TARGET" runs that input again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck disable=SC1091
. "$root/scripts/compiler.sh"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$root/$BUILD_DIR" ;; esac
export BUILD_DIR

inputs=1000000
seed=""
start=0
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
limit=()
replay=""
list=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --inputs) inputs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --start) start=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --time-limit) limit=(--time-limit "$2"); shift 2 ;;
    --replay) replay=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

"$root/scripts/build.sh"
# shellcheck disable=SC1091
. "$root/scripts/wine-session.sh"
tolmar_session_start
exe="$BUILD_DIR/bin/tolmar-fuzz.exe"
fuzz() { "$root/scripts/wine-run.sh" "$exe" "$@" | tr -d '\r'; }

if [ "$list" = 1 ]; then
  fuzz --list
  exit 0
fi
if [ -n "$replay" ]; then
  [ ${#targets[@]} -eq 1 ] || { echo "--replay takes exactly one target" >&2; exit 2; }
  set +e
  fuzz "${limit[@]}" --replay "$replay" "${targets[0]}"
  exit "${PIPESTATUS[0]}"
fi

[ -n "$seed" ] || seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(fuzz --list)
logs="$BUILD_DIR/fuzz/$seed"
mkdir -p "$logs"
echo "fuzz: seed $seed, $inputs inputs per target from $start, ${#targets[@]} targets, $jobs at a time; logs in $logs"

began=$(date +%s)
set +e
pids=()
for t in "${targets[@]}"; do
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait -n "${pids[@]}"
    alive=()
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
    pids=("${alive[@]}")
  fi
  rm -f "$logs/$t.rc"
  (
    fuzz --seed "$seed" --start "$start" --inputs "$inputs" "${limit[@]}" "$t" >"$logs/$t.log" 2>&1
    echo "${PIPESTATUS[0]}" >"$logs/$t.rc"
  ) &
  pids+=($!)
done
# Only the targets' processes: the session's display server runs in the background too.
wait "${pids[@]}"

# A target's verdict is its own summary line ("fuzz T: ... findings=N") and
# its FINDING reports, not the exit status alone: Wine can end a process that
# finished cleanly with status 1 (glibc's "libgcc_s.so.1 must be installed for
# pthread_exit to work" when a thread's exit cannot load the unwinder while
# the process is torn down). A run with no summary and no finding stopped
# without a verdict, which fails the run too, under its own name.
findings=0
stopped=0
for t in "${targets[@]}"; do
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 99)
  summary=$(grep "^fuzz $t:" "$logs/$t.log" || true)
  if grep -q '^FINDING' "$logs/$t.log" || [[ "$summary" =~ findings=[1-9] ]]; then
    findings=$((findings + 1))
    [ -n "$summary" ] && echo "$summary" || echo "fuzz $t: finding (exit $rc)"
    sed -n '/^FINDING/,/^  replay:/p' "$logs/$t.log" | cut -c1-2000
  elif [[ "$summary" =~ findings=0 ]]; then
    echo "$summary"
    if [ "$rc" != 0 ]; then
      echo "  (exit $rc after the clean run, from the Wine process's end:" \
        "$(grep -v "^fuzz $t:" "$logs/$t.log" | grep -v '^$' | tail -n 1 | cut -c1-200))"
    fi
  else
    stopped=$((stopped + 1))
    echo "fuzz $t: stopped without a verdict (exit $rc)"
    tail -n 5 "$logs/$t.log" | sed 's/^/  /' | cut -c1-500
  fi
done
verdict="no findings"
[ $findings = 0 ] || verdict="FINDINGS above ($findings targets)"
[ $stopped = 0 ] || verdict="$verdict; $stopped targets stopped without a verdict"
echo "fuzz: $(( $(date +%s) - began )) s in all, seed $seed: $verdict"
[ $findings = 0 ] && [ $stopped = 0 ]
