// How fast the console takes messages, for tests of a slow or stopped suite:
//   --slow MS           each WM_COPYDATA takes MS milliseconds
//   --stall-after N     after the Nth WM_COPYDATA the console stops taking
//   --stall-ms MS       messages for MS milliseconds (default 8000), once
#include <cwchar>

#include "console_roles.h"

namespace {

constexpr UINT kStallMessage = WM_APP + 0x51;
long g_SlowMs = 0;
long g_StallAfter = -1;
long g_StallMs = 8000;
long g_Seen = 0;

int TakeOption(int argc, wchar_t** argv, int i) {
  if (i + 1 >= argc) return 0;
  long* target = wcscmp(argv[i], L"--slow") == 0          ? &g_SlowMs
                 : wcscmp(argv[i], L"--stall-after") == 0 ? &g_StallAfter
                 : wcscmp(argv[i], L"--stall-ms") == 0    ? &g_StallMs
                                                          : nullptr;
  if (!target) return 0;
  *target = wcstol(argv[i + 1], nullptr, 10);
  return 2;
}

void OnCopyData(HWND receiver, HWND, const COPYDATASTRUCT*) {
  if (g_SlowMs > 0) Sleep(static_cast<DWORD>(g_SlowMs));
  // The stall starts once this send has been answered.
  if (++g_Seen == g_StallAfter) PostMessageW(receiver, kStallMessage, 0, 0);
}

bool OnMessage(HWND, UINT message, WPARAM, LPARAM) {
  if (message != kStallMessage) return false;
  ConsolePrintLine("{\"stall\":\"begin\"}");
  Sleep(static_cast<DWORD>(g_StallMs));
  ConsolePrintLine("{\"stall\":\"end\"}");
  return true;
}

const ConsoleRole kPaceRole = {TakeOption, nullptr, OnCopyData, OnMessage};
const ConsoleRoleRegistration g_PaceRole(&kPaceRole);

}  // namespace
