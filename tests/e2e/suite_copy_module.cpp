// The suite's own module that copies files inside Outlook (built as
// DirOzar.dll): its copies are the suite's, not saved attachments.
#include <windows.h>

volatile LONG g_Copies = 0;

// Counts after the call, so the call returns here (no tail jump): the copy
// is seen as made from this module.
extern "C" __declspec(dllexport) BOOL CopyThroughModule(LPCWSTR source, LPCWSTR target) {
  BOOL ok = CopyFileW(source, target, FALSE);
  InterlockedIncrement(&g_Copies);
  return ok;
}
