// Cost of explorer's create rule, which runs after every NtCreateFile of
// explorer: a write-create of a file whose name no mail client published.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "files/attachments.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "host/drag_out_list.h"
#include "host/global_info.h"

int main() {
  HostIdentity explorer{L"C:\\Windows\\explorer.exe", L"C:\\suite\\Tolmar64.dll", L"explorer.exe"};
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

  // No mail client has published anything: the list is looked for each time.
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
  printf("explorer_create_nomatch_ns: %.2f\n", nomatch);
  printf("explorer_create_nomatch_goal_ratio: %.2f\n", nomatch / 300.0);  // goal: at most 1
  return g_FileTracker && g_FileTracker->TrackedHandles().empty() ? 0 : 1;
}
