// Second process for the drag-out list tests.
//   drag_out_peer write NAME...          publish names; exit code = write result
//   drag_out_peer match PATH AGE OUT     exit code 1 on a match; OUT receives SourceApp (UTF-16)
#include <windows.h>

#include <cwchar>

#include "host/drag_out_list.h"

namespace {

int Write(int argc, wchar_t** argv) {
  if (!CreateSharedSectionEvent()) return 10;
  return WriteDragOutList(argv + 2, static_cast<uint32_t>(argc - 2));
}

int Match(int argc, wchar_t** argv) {
  if (argc != 5) return 11;
  wchar_t source[261] = {};
  BOOL matched = MatchDragOutList(argv[2], _wtoi(argv[3]), source);
  HANDLE file = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 12;
  DWORD written = 0;
  WriteFile(file, source, static_cast<DWORD>(wcslen(source) * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  return matched ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && wcscmp(argv[1], L"write") == 0) return Write(argc, argv);
  if (argc >= 2 && wcscmp(argv[1], L"match") == 0) return Match(argc, argv);
  return 2;
}
