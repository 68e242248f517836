// Loaded by busy_commit_probe: makes a commit from DllMain, that is under
// the loader lock, through the function the program exports for it.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  typedef void (*CommitFn)();
  auto commit = reinterpret_cast<CommitFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "CommitInDllMain")));
  if (commit) commit();
  return TRUE;
}
