#!/usr/bin/env bash
# Checks the built DLL's export table and imports with binutils' objdump;
# with a second argument, the shipped DLL too: the same tables, no symbols,
# and a link by name to its debug file beside it.
set -u
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fail() { echo "FAIL: $*"; status=1; }
status=0
check_tables() {
  dll=$1
  dump=$("$objdump" -p "$dll") || { echo "objdump failed"; exit 1; }

  name=$(printf '%s\n' "$dump" | sed -n 's/^Name[[:space:]]*[0-9a-f]* \(.*\)$/\1/p' | head -n1)
  [ "$name" = "Tolmar.dll" ] || fail "export-directory name is '$name', not Tolmar.dll"

  expected="1 DeRegisterMonitor
2 InitMonitor
3 RegisterMonitor
4 RegisterUrlQueryCallBack
5 SetMonitorFilter
6 StartMonitor
7 StopMonitor
8 Initialize"
  # Lines of the name table: "[   7] Initialize", the index being ordinal - base (1).
  actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
    awk '{print $1 + 1, $2}' | sort -n)
  base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -n1)
  [ "$base" = "1" ] || fail "ordinal base is '$base', not 1"
  [ "$actual" = "$expected" ] || fail "exports differ:"$'\n'"$actual"

  system_dlls="kernel32.dll user32.dll advapi32.dll shell32.dll shlwapi.dll ole32.dll oleaut32.dll version.dll
comdlg32.dll gdi32.dll imagehlp.dll wintrust.dll crypt32.dll ntdll.dll ws2_32.dll bcrypt.dll msvcrt.dll
api-ms-win-crt-runtime-l1-1-0.dll rpcrt4.dll comctl32.dll"
  for imp in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | tr 'A-Z' 'a-z'); do
    case " $(echo $system_dlls) " in
      *" $imp "*) ;;
      *) fail "imports a DLL that is not a Windows system DLL: $imp" ;;
    esac
  done
  # Page-aligned sections in the file: Wine maps them instead of copying.
  alignment=$(printf '%s\n' "$dump" | sed -n 's/^FileAlignment[[:space:]]*\([0-9a-fA-F]*\).*/\1/p')
  [ "$alignment" = "00001000" ] || fail "$dll: file alignment is '$alignment', not 00001000"
}

check_tables "$1"
if [ $# -ge 2 ]; then
  shipped=$2
  check_tables "$shipped"
  headers=$("$objdump" -h "$shipped")
  if printf '%s\n' "$headers" | grep -q '\.debug_'; then fail "the shipped DLL carries debug sections"; fi
  link=$(${OBJCOPY:-x86_64-w64-mingw32-objcopy} --dump-section .gnu_debuglink=/dev/stdout "$shipped" 2>/dev/null |
    tr '\0' '\n' | head -n 1)
  [ "$link" = "Tolmar64.dll.debug" ] || fail "the shipped DLL's debug link names '$link', not Tolmar64.dll.debug"
  debug="$(dirname "$shipped")/Tolmar64.dll.debug"
  "$objdump" -h "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no symbols in $debug"
fi
[ $status -eq 0 ] && echo "Tolmar64.dll: exports, ordinals, directory name, imports and file layout as required"
exit $status
