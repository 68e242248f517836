// Cost of explorer's create rule, which runs after every NtCreateFile of
// explorer: a write-create of a file whose name no mail client published;
// called alone, and as explorer meets it: through the NtCreateFile detour,
// then the NtClose detour on the handle (both attached over stand-ins of the
// two system calls, so that only the detours' cost is timed).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <winternl.h>

#include "bench_timing.h"
#include "hook/framework/hook_transaction.h"
#include "hook/host_groups.h"
#include "files/attachments.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "host/drag_out_list.h"
#include "host/global_info.h"

namespace {

volatile LONG g_Calls = 0;

__attribute__((noinline)) NTSTATUS NTAPI BenchNtCreateFile(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                                           PIO_STATUS_BLOCK io, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                                           ULONG, PVOID, ULONG) {
  g_Calls = g_Calls + 1;
  *handle = reinterpret_cast<HANDLE>(0x1234);
  io->Status = 0;
  io->Information = 2;  // FILE_CREATED
  return 0;
}

__attribute__((noinline)) NTSTATUS NTAPI BenchNtClose(HANDLE) {
  g_Calls = g_Calls + 1;
  return 0;
}

typedef decltype(&BenchNtCreateFile) NtCreateFile_t;
typedef decltype(&BenchNtClose) NtClose_t;

// Nanoseconds per create and close pair through the given entries.
double TimePair(NtCreateFile_t volatile create, NtClose_t volatile close, const std::wstring& name) {
  UNICODE_STRING text = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                         const_cast<wchar_t*>(name.c_str())};
  OBJECT_ATTRIBUTES oa = {};
  oa.Length = sizeof oa;
  oa.ObjectName = &text;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  return MedianNsPerCall(200000, [&] {
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io;
    create(&h, GENERIC_WRITE | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, 2 /* FILE_CREATE */,
           0x60 /* FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT */, nullptr, 0);
    close(h);
  });
}

// explorer_create_close_ns: the detours' cost for one pair, hooked over unhooked.
double PairAddedNs(const wchar_t* figure, const std::wstring& name) {
  tag_HookEntry& create = g_ExplorerHooks[kExplorerNtCreateFile];
  tag_HookEntry& close = g_ExplorerHooks[kExplorerNtClose];
  const double plain = TimePair(reinterpret_cast<NtCreateFile_t>(create.Real),
                                reinterpret_cast<NtClose_t>(close.Real), name);
  const double hooked = TimePair(&BenchNtCreateFile, &BenchNtClose, name);
  printf("%ls: %.2f\n", figure, hooked - plain);
  return hooked - plain;
}

}  // namespace

int main() {
  tag_HostIdentity explorer{L"C:\\Windows\\explorer.exe", L"C:\\suite\\Tolmar64.dll", L"explorer.exe"};
  CGlobalInfo::Get().InitFrom(explorer, 0);
  SetExcludedPathTexts(L"", explorer.HostImagePath, L"");
  BuildExcludedFolders();
  CreateFileTracker();
  CreateSharedSectionEvent();
  const std::wstring name = L"\\??\\C:\\Users\\u\\Documents\\Projects\\2024\\quarterly report final.docx";
  const HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
  auto create = [&] {
    OnExplorerCreateFile(0, handle, FILE_ATTRIBUTE_NORMAL, GENERIC_WRITE | SYNCHRONIZE, 2 /* FILE_CREATE */,
                         name.c_str(), name.size());
  };

  // The two detours over their stand-ins.
  tag_HookEntry& createEntry = g_ExplorerHooks[kExplorerNtCreateFile];
  tag_HookEntry& closeEntry = g_ExplorerHooks[kExplorerNtClose];
  createEntry.Real = reinterpret_cast<void*>(&BenchNtCreateFile);
  closeEntry.Real = reinterpret_cast<void*>(&BenchNtClose);
  if (!AttachDetour(&createEntry.Real, createEntry.Detour) || !AttachDetour(&closeEntry.Real, closeEntry.Detour)) {
    printf("bench: attaching the explorer detours failed\n");
    return 1;
  }

  // No mail client has published anything: the list is looked for each time.
  const double pair = PairAddedNs(L"explorer_create_close_ns", name);
  printf("explorer_create_close_goal_ratio: %.2f\n", pair / 60.0);  // goal: at most 1
  const double nolist = MedianNsPerCall(20000, create);
  printf("explorer_create_nolist_ns: %.2f\n", nolist);
  printf("explorer_create_nolist_goal_ratio: %.2f\n", nolist / 300.0);  // goal: at most 1

  // Outlook published ten names a moment ago; none is this file's.
  CreateDragOutList();
  std::vector<std::wstring> names;
  std::vector<const wchar_t*> pointers;
  for (int i = 0; i < 10; ++i) names.push_back(L"Attachment " + std::to_wstring(i) + L" of the mail.pdf");
  for (const std::wstring& n : names) pointers.push_back(n.c_str());
  WriteDragOutList(pointers.data(), 10);
  const double nomatch = MedianNsPerCall(300000, create);
  PairAddedNs(L"explorer_create_close_nomatch_ns", name);
  printf("explorer_create_nomatch_ns: %.2f\n", nomatch);
  printf("explorer_create_nomatch_goal_ratio: %.2f\n", nomatch / 300.0);  // goal: at most 1
  return g_FileTracker && g_FileTracker->TrackedHandles().empty() ? 0 : 1;
}
