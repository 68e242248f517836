// Second process for the drag-out list tests.
//   drag_out_peer write NAME...          publish names; exit code = write result
//   drag_out_peer match PATH AGE OUT     exit code 1 on a match; OUT receives SourceApp (UTF-16)
//   drag_out_peer hold SIZE MS           creates the section with SIZE bytes (another program's section
//                                        of the wrong size) and keeps it MS milliseconds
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

int Hold(int argc, wchar_t** argv) {
  if (argc != 4) return 13;
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(_wtoi(argv[2])), kDragOutSectionName);
  if (!mapping) return 14;
  Sleep(static_cast<DWORD>(_wtoi(argv[3])));
  CloseHandle(mapping);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && wcscmp(argv[1], L"write") == 0) return Write(argc, argv);
  if (argc >= 2 && wcscmp(argv[1], L"match") == 0) return Match(argc, argv);
  if (argc >= 2 && wcscmp(argv[1], L"hold") == 0) return Hold(argc, argv);
  return 2;
}
