#!/usr/bin/env bash
# Holds the module's instruction decoder against binutils' disassembler: the
# first 32 bytes of every exported function of Wine's system DLLs, walked by
# both; every instruction the decoder accepts must have the same start and
# length in objdump's listing.
# Usage: compare_objdump.sh WINE_RUN DECODER_WALK_EXE OBJDUMP
set -u
wine_run=$1 walker=$2 objdump=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$wine_run" "$walker" "Z:${out//\//\\}" >"$out/walk.log"
walk_status=$?
cat "$out/walk.log"
status=0
[ "$walk_status" -eq 0 ] || { echo "decoder_walk failed ($walk_status)"; status=1; }
total_f=0 total_i=0 total_bad=0
for list in "$out"/*.txt; do
  dll=$(basename "$list" .txt)
  "$objdump" -D -b binary -m i386:x86-64 --insn-width=16 "$out/$dll.bin" >"$out/$dll.dis"
  # objdump lines: "  off:\tbytes \tmnemonic"; keep offset, byte count and (bad).
  read -r funcs insns rejected bad < <(awk -F'\t' '
    FNR == NR {
      if (match($1, /^ *[0-9a-f]+:$/)) {
        off = substr($1, 1, length($1) - 1)
        sub(/^ +/, "", off)
        n = split($2, b, " ")
        len[off] = n
        if ($3 ~ /\(bad\)/) badop[off] = 1
      }
      next
    }
    {
      sub(/\r$/, "")
      split($0, f, " ")
      if (f[1] == "F") { funcs++; name = f[3] }
      else if (f[1] == "R") rejected++
      else if (f[1] == "I") {
        insns++
        if (!(f[2] in len) || len[f[2]] != f[3] || (f[2] in badop)) {
          bad++
          if (bad <= 20) printf("MISMATCH %s at blob offset 0x%s: decoder %d bytes, objdump %s\n", name, f[2], f[3], (f[2] in len) ? len[f[2]] : "no boundary") > "/dev/stderr"
        }
      }
    }
    END { printf("%d %d %d %d\n", funcs, insns, rejected, bad) }' "$out/$dll.dis" "$list")
  echo "$dll: $funcs functions, $insns instructions compared, $rejected walks stopped at an unknown instruction, $bad mismatches"
  total_f=$((total_f + funcs)) total_i=$((total_i + insns)) total_bad=$((total_bad + bad))
done
echo "total: $total_f functions, $total_i instructions compared, $total_bad mismatches"
[ "$total_f" -gt 0 ] || status=1
[ "$total_bad" -eq 0 ] || status=1
exit $status
