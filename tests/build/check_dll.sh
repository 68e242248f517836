#!/usr/bin/env bash
# Checks the built DLL's export table and imports with binutils' objdump.
set -u
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
fail() { echo "FAIL: $*"; status=1; }
status=0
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
[ $status -eq 0 ] && echo "Tolmar64.dll: exports, ordinals, directory name and imports as required"
exit $status
