// A host application's module that renames a file inside its DllMain, at
// load (TOLMAR_ATTACH_MOVE) and at the process's exit (TOLMAR_DETACH_MOVE);
// each variable holds "OLD|NEW". The rename then runs while the thread owns
// the loader lock, and at exit while the process shuts down.
#include <windows.h>

#include <string>

namespace {

void MoveFrom(const wchar_t* variable) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(variable, value, 1024);
  if (n == 0 || n >= 1024) return;
  std::wstring pair(value, n);
  size_t bar = pair.find(L'|');
  if (bar == std::wstring::npos) return;
  MoveFileExW(pair.substr(0, bar).c_str(), pair.substr(bar + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) MoveFrom(L"TOLMAR_ATTACH_MOVE");
  if (reason == DLL_PROCESS_DETACH && reserved) MoveFrom(L"TOLMAR_DETACH_MOVE");
  return TRUE;
}
