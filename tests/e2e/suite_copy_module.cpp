// The suite's own module that copies files inside Outlook (built as
// DirOzar.dll): its copies are the suite's, not saved attachments.
#include <windows.h>

extern "C" __declspec(dllexport) BOOL CopyThroughModule(LPCWSTR source, LPCWSTR target) {
  return CopyFileW(source, target, FALSE);
}
