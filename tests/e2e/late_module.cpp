// A host application's own module that moves files through its import of
// kernel32's MoveFileW (built as WeChatWin.dll and Downloader.dll).
#include <windows.h>

extern "C" __declspec(dllexport) BOOL MoveThroughImport(LPCWSTR oldPath, LPCWSTR newPath) {
  return MoveFileW(oldPath, newPath);
}
