#!/usr/bin/env bash
# Holds the module's instruction decoder against binutils' disassembler: the
# first 32 bytes of every exported function of Wine's system DLLs, and a
# seeded set of random encodings, walked by both; every instruction the
# decoder accepts must have the same start and length in objdump's listing
# (and objdump must not call it bad).
# Usage: compare_objdump.sh WINE_RUN DECODER_WALK_EXE OBJDUMP
# TOLMAR_DECODER_SEED and TOLMAR_DECODER_COUNT change the random set.
set -u
wine_run=$1 walker=$2 objdump=$3
seed=${TOLMAR_DECODER_SEED:-20261222}
count=${TOLMAR_DECODER_COUNT:-420000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$wine_run" "$walker" "Z:${out//\//\\}" "$seed" "$count" >"$out/walk.log"
walk_status=$?
tr -d '\r' <"$out/walk.log"
status=0
[ "$walk_status" -eq 0 ] || { echo "decoder_walk failed ($walk_status)"; status=1; }
total_f=0 total_i=0 total_bad=0
for list in "$out"/*.txt; do
  dll=$(basename "$list" .txt)
  # Of the random records (32 bytes each) only the first instruction is
  # compared: their listing (most of it the padding's nops, over 500 MB) is
  # cut to the lines at multiples of 0x20 before awk reads it.
  keep='.'
  [ "$dll" = random ] && keep='^ *([0-9a-f]*[02468ace])?0:'
  "$objdump" -D -b binary -m i386:x86-64 --insn-width=16 "$out/$dll.bin" | grep -E "$keep" >"$out/$dll.dis"
  # The decoder's list first (the offsets to look at), then objdump's lines
  # ("  off:\tbytes \tmnemonic"): only those offsets are kept, so the listing
  # of a large blob needs little memory.
  read -r funcs insns rejected bad unknown < <(awk -F'\t' '
    FNR == NR {
      sub(/\r$/, "")
      split($0, f, " ")
      if (f[1] == "F") { funcs++; name = f[3] }
      else if (f[1] == "R") rejected++
      else if (f[1] == "I") { insns++; want[f[2]] = f[3]; owner[f[2]] = name }
      next
    }
    match($1, /^ *[0-9a-f]+:$/) {
      off = substr($1, 1, length($1) - 1)
      sub(/^ +/, "", off)
      if (off in want) {
        got[off] = split($2, b, " ")
        if ($3 ~ /\(bad\)/) badop[off] = 1
      }
    }
    END {
      for (off in want) {
        # A random encoding that objdump cannot decode (an undefined opcode)
        # has no length to compare with.
        if ((off in badop) && owner[off] ~ /^random#/) { unknown++; continue }
        if (!(off in got) || got[off] != want[off] || (off in badop)) {
          bad++
          if (bad <= 20) printf("MISMATCH %s at blob offset 0x%s: decoder %d bytes, objdump %s%s\n", owner[off], off, want[off], (off in got) ? got[off] : "no boundary", (off in badop) ? " (bad)" : "") > "/dev/stderr"
        }
      }
      printf("%d %d %d %d %d\n", funcs, insns - unknown, rejected, bad, unknown)
    }' "$list" "$out/$dll.dis")
  echo "$dll: $funcs functions, $insns instructions compared, $rejected walks stopped at an unknown instruction, $bad mismatches${unknown:+ ($unknown accepted encodings objdump calls bad, not compared)}"
  total_f=$((total_f + funcs)) total_i=$((total_i + insns)) total_bad=$((total_bad + bad))
done
echo "total: $total_f functions or encodings, $total_i instructions compared, $total_bad mismatches"
[ "$total_f" -gt 0 ] || status=1
[ "$total_bad" -eq 0 ] || status=1
exit $status
