// A program on the same desktop that tries to answer the module's tray
// requests: it finds every answer window of the module and sends it the
// answer "open anyway" (userresp 2) for each 16-byte aligned value within
// SPAN of CENTER, as if it could guess the request's "_obj_64", again and
// again until MS milliseconds have passed.
//
//   tray_bystander.exe CENTER SPAN MS
//
// Prints "bystander windows=W answers=A" (windows seen, answers sent).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "host/property_list.h"

namespace {

constexpr DWORD kTrayAnswerData = 0x43425549;  // "IUBC"

void SendAnswer(HWND window, uint64_t object) {
  tag_PropertyList list;
  AddPropertyU64(list, "_obj_64", object);
  AddPropertyU32(list, "userresp", 2);
  std::string bytes;
  SerializePropertyList(list, bytes);
  COPYDATASTRUCT cds{kTrayAnswerData, static_cast<DWORD>(bytes.size()), &bytes[0]};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 1000, &result);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 64;
  const uint64_t center = _wcstoui64(argv[1], nullptr, 0) & ~uint64_t(15);
  const uint64_t span = _wcstoui64(argv[2], nullptr, 0) & ~uint64_t(15);
  const DWORD limit = wcstoul(argv[3], nullptr, 10), start = GetTickCount();
  unsigned long windows = 0, answers = 0;
  while (GetTickCount() - start < limit) {
    bool found = false;
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, L"TrayUiCallbackMessageWndEX", nullptr); w;
         w = FindWindowExW(HWND_MESSAGE, w, L"TrayUiCallbackMessageWndEX", nullptr)) {
      found = true;
      ++windows;
      for (uint64_t v = center - span; v <= center + span && GetTickCount() - start < limit; v += 16) {
        SendAnswer(w, v);
        ++answers;
      }
    }
    if (!found) Sleep(10);
  }
  printf("bystander windows=%lu answers=%lu\n", windows, answers);
  return 0;
}
