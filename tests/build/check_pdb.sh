#!/usr/bin/env bash
# Checks the shipped DLL's PDB: the DLL's CodeView (RSDS) record names
# Tolmar64.pdb with the PDB's own GUID and age, and the system's symbol
# handler (dbghelp, under Wine), given only the stripped DLL and a folder with
# the PDB, resolves exported and internal functions to their names; offered a
# PDB of another build instead, it must not.
#
#   check_pdb.sh WINE_RUN PDB_PROBE BUILT_DLL SHIP_DIR FOREIGN_PDB WORK_DIR
set -u
wine_run=$1 probe=$2 built=$3 ship=$4 foreign=$5 work=$6
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${NM:-x86_64-w64-mingw32-nm}
status=0
fail() { echo "FAIL: $*"; status=1; }
winpath() { local p; p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); echo "Z:${p//\//\\}"; }

# The record: "(format RSDS signature HEX age N pdb NAME)".
record=$("$objdump" -p "$ship/Tolmar64.dll" | sed -n 's/.*format RSDS signature \([0-9a-f]*\) age \([0-9]*\) pdb \(.*\))$/\1 \2 \3/p')
read -r rsds_guid rsds_age rsds_name <<<"$record"
echo "DLL record: guid=${rsds_guid:-none} age=${rsds_age:-none} pdb=${rsds_name:-none}"
[ "${rsds_name:-}" = Tolmar64.pdb ] || fail "the shipped DLL's CodeView record names '${rsds_name:-nothing}', not Tolmar64.pdb"
summary=$(llvm-pdbutil dump -summary "$ship/Tolmar64.pdb") || fail "llvm-pdbutil cannot read $ship/Tolmar64.pdb"
pdb_guid=$(printf '%s\n' "$summary" | sed -n 's/^ *GUID: {\(.*\)}$/\1/p' | tr -d '-' | tr 'A-F' 'a-f')
pdb_age=$(printf '%s\n' "$summary" | sed -n 's/^ *Age: \([0-9]*\)$/\1/p')
echo "PDB: guid=$pdb_guid age=$pdb_age"
[ -n "$pdb_guid" ] && [ "$pdb_guid" = "${rsds_guid:-}" ] || fail "the PDB's GUID differs from the DLL's record"
[ -n "$pdb_age" ] && [ "$pdb_age" = "${rsds_age:-}" ] || fail "the PDB's age differs from the DLL's record"
printf '%s\n' "$summary" | grep -q 'Has Publics: true' || fail "the PDB has no public symbols"

# Exported and internal functions, at their addresses in the built DLL
# (the shipped one is the same image without its symbol table).
pairs=()
for name in InitMonitor Initialize RegisterMonitor _Z16FindProcessEntryPKw _Z11PlanStartupRK11CGlobalInfoPKw; do
  address=$("$nm" "$built" | awk -v n="$name" '$2 == "T" && $3 == n {print $1; exit}')
  [ -n "$address" ] || { fail "$name is not in $built"; continue; }
  pairs+=("$address" "$name")
done

rm -rf "$work"
mkdir -p "$work/dll" "$work/symbols" "$work/other"
cp "$ship/Tolmar64.dll" "$work/dll/"
cp "$ship/Tolmar64.pdb" "$work/symbols/"
cp "$foreign" "$work/other/Tolmar64.pdb"
dll=$(winpath "$work/dll/Tolmar64.dll")

echo "-- with the build's PDB"
"$wine_run" "$probe" "$dll" "$(winpath "$work/symbols")" "${pairs[@]}" | tr -d '\r'
[ "${PIPESTATUS[0]}" = 0 ] || fail "dbghelp did not resolve the functions through the build's PDB"
echo "-- with a PDB of another build"
"$wine_run" "$probe" "$dll" "$(winpath "$work/other")" "${pairs[@]}" | tr -d '\r'
[ "${PIPESTATUS[0]}" = 1 ] || fail "dbghelp took a PDB of another build for the shipped DLL"

[ $status -eq 0 ] && echo "Tolmar64.pdb: matches the shipped DLL's record and resolves its functions"
exit $status
