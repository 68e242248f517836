// The system functions the module may patch, as a program looks at them in
// its own process: an export whose first byte is a relative jump (0xE9) is
// patched. tolmar-plan lists what the module's installers patched this way,
// and the tests look at their hosts with the same list.
#pragma once
#include <windows.h>

namespace patched {

struct WatchedExport {
  const wchar_t* module;
  const char* function;
};

inline const WatchedExport kWatchedExports[] = {
    {L"kernelbase.dll", "MoveFileExW"}, {L"kernel32.dll", "MoveFileExW"}, {L"kernel32.dll", "MoveFileW"},
    {L"kernelbase.dll", "DeleteFileW"}, {L"kernelbase.dll", "CreateFileW"}, {L"kernelbase.dll", "CloseHandle"},
    {L"kernelbase.dll", "CopyFileW"},   {L"kernelbase.dll", "CopyFile2"},   {L"kernel32.dll", "CreateProcessW"},
    {L"kernel32.dll", "GetPrivateProfileStringW"}, {L"shell32.dll", "ShellExecuteExW"},
    {L"user32.dll", "RegisterClassW"},  {L"ntdll.dll", "NtCreateFile"},     {L"ntdll.dll", "NtClose"},
    {L"ntdll.dll", "LdrLoadDll"},       {L"kernel32.dll", "CopyFileW"},     {L"kernel32.dll", "CreateFileW"},
    {L"ole32.dll", "DoDragDrop"},       {L"ole32.dll", "OleSetClipboard"},
};

// True when the export exists in a loaded module and starts with a jump.
inline bool IsExportPatched(const WatchedExport& w) {
  HMODULE m = GetModuleHandleW(w.module);
  const unsigned char* code = m ? reinterpret_cast<const unsigned char*>(GetProcAddress(m, w.function)) : nullptr;
  return code && code[0] == 0xE9;
}

}  // namespace patched
