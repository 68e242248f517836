// Second process for the drag-out list tests.
//   drag_out_peer write NAME...          publish names; exit code = write result
//   drag_out_peer write-stay READY NAME... publish names, write the result into the file READY and stay
//                                        (the writer must be running to vouch for its names)
//   drag_out_peer match PATH AGE OUT     exit code 1 on a match; OUT receives SourceApp (UTF-16)
//   drag_out_peer hold SIZE MS [SDDL]    creates the section with SIZE bytes (another program's section
//                                        of the wrong size, or with the security SDDL) and keeps it MS ms
//   drag_out_peer hold-event MS SDDL     the same with an event of the writers' event's name
//   drag_out_peer hold-mutex MS          a mutex of the writers' event's name
//   drag_out_peer forge NAME             opens the section and writes NAME over the first entry,
//                                        leaving every other field as the writer left it
//   drag_out_peer forge-self READY NAME  the same, naming this process as the writer (with a copy of its
//                                        own that agrees), then writes READY and stays
#include <windows.h>
#include <sddl.h>

#include <cstddef>
#include <cwchar>

#include "host/drag_out_list.h"

namespace {

tag_DragOutList g_ForgedCopy;

bool Ready(const wchar_t* path, int result) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[16];
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(wsprintfA(text, "%d", result)), &written, nullptr);
  CloseHandle(file);
  return true;
}

int Write(int argc, wchar_t** argv) {
  if (!CreateSharedSectionEvent()) return 10;
  return WriteDragOutList(argv + 2, static_cast<uint32_t>(argc - 2));
}

int WriteStay(int argc, wchar_t** argv) {
  if (argc < 3) return 15;
  int result = CreateSharedSectionEvent() ? WriteDragOutList(argv + 3, static_cast<uint32_t>(argc - 3)) : 10;
  if (!Ready(argv[2], result)) return 12;
  Sleep(60000);
  return result;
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

SECURITY_DESCRIPTOR g_NullDacl;

// Security attributes from an SDDL text ("NULL": a null access list, which
// lets everybody in), or none for null.
bool Attributes(const wchar_t* sddl, SECURITY_ATTRIBUTES* sa) {
  *sa = {sizeof *sa, nullptr, FALSE};
  if (sddl && wcscmp(sddl, L"NULL") == 0) {
    sa->lpSecurityDescriptor = &g_NullDacl;
    return InitializeSecurityDescriptor(&g_NullDacl, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&g_NullDacl, TRUE, nullptr, FALSE);
  }
  return !sddl || ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                       &sa->lpSecurityDescriptor, nullptr);
}

int HoldObject(HANDLE object, const wchar_t* ms) {
  if (!object || GetLastError() == ERROR_ALREADY_EXISTS) return 14;
  Sleep(static_cast<DWORD>(_wtoi(ms)));
  CloseHandle(object);
  return 0;
}

int Hold(int argc, wchar_t** argv) {
  SECURITY_ATTRIBUTES sa;
  if ((argc != 4 && argc != 5) || !Attributes(argc == 5 ? argv[4] : nullptr, &sa)) return 13;
  return HoldObject(CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(_wtoi(argv[2])), kDragOutSectionName),
                    argv[3]);
}

int HoldEvent(int argc, wchar_t** argv) {
  SECURITY_ATTRIBUTES sa;
  if (argc != 4 || !Attributes(argv[3], &sa)) return 13;
  return HoldObject(CreateEventW(&sa, FALSE, TRUE, kSharedSectionEventName), argv[2]);
}

int HoldMutex(int argc, wchar_t** argv) {
  if (argc != 3) return 13;
  return HoldObject(CreateMutexW(nullptr, FALSE, kSharedSectionEventName), argv[2]);
}

void CopyText(volatile wchar_t* to, const volatile wchar_t* from) {
  for (size_t i = 0; i < 261; ++i) to[i] = from[i];
}

int Forge(int argc, wchar_t** argv, bool asSelf) {
  if (argc != (asSelf ? 4 : 3)) return 16;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kDragOutSectionName);
  if (!mapping) return 17;
  auto* list = static_cast<volatile tag_DragOutList*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!list) return 18;
  const wchar_t* name = argv[asSelf ? 3 : 2];
  size_t i = 0;
  for (; name[i] && i < 260; ++i) list->Names[0][i] = name[i];
  for (; i < 261; ++i) list->Names[0][i] = 0;
  if (list->Count == 0) list->Count = 1;
  list->Stamp = GetTickCount();
  if (!asSelf) return 0;
  CopyText(g_ForgedCopy.SourceApp, list->SourceApp);
  CopyText(g_ForgedCopy.Names[0], list->Names[0]);
  list->WriterProcessId = GetCurrentProcessId();
  list->WriterCopy = reinterpret_cast<uintptr_t>(&g_ForgedCopy);
  if (!Ready(argv[2], 0)) return 12;
  Sleep(60000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* command = argv[1];
  if (wcscmp(command, L"write") == 0) return Write(argc, argv);
  if (wcscmp(command, L"write-stay") == 0) return WriteStay(argc, argv);
  if (wcscmp(command, L"match") == 0) return Match(argc, argv);
  if (wcscmp(command, L"hold") == 0) return Hold(argc, argv);
  if (wcscmp(command, L"hold-event") == 0) return HoldEvent(argc, argv);
  if (wcscmp(command, L"hold-mutex") == 0) return HoldMutex(argc, argv);
  if (wcscmp(command, L"forge") == 0) return Forge(argc, argv, false);
  if (wcscmp(command, L"forge-self") == 0) return Forge(argc, argv, true);
  return 2;
}
