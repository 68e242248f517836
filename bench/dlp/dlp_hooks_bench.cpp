// Cost of two outbound-file detours in a WeChat-like process, each beside
// the unhooked function (its call-through pointer) in the same run:
//   dlp_clipboard_burst_ns  GetClipboardData while the client reads the
//                         clipboard in a burst (the verdict is reused)
//   dlp_clipboard_burst_vs_unhooked  the hooked call's time over the unhooked
//   showwindow_plain_ns   ShowWindow of a window that is no watched dialog
//                         (its titles are read)
// Each figure is the detour's extra time; the unhooked times are printed
// beside them, and the clipboard sequence number that the clipboard detour
// reads on every call (a round trip to the wineserver under Wine).
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>

#include "../bench_timing.h"
#include "common/global_memory.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"

namespace {

constexpr uint32_t kWeChat = 2;

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main() {
  g_DlpHostCode = kWeChat;
  g_DlpEnabled.store(1);  // no engine beside this program: every file is allowed
  InstallDlpHooks();
  auto realGetClipboardData = reinterpret_cast<decltype(&GetClipboardData)>(g_DlpHooks[kDlpGetClipboardData].Real);
  auto realShowWindow = reinterpret_cast<decltype(&ShowWindow)>(g_DlpHooks[kDlpShowWindow].Real);
  if (!g_DlpHooks[kDlpGetClipboardData].Attached || !g_DlpHooks[kDlpShowWindow].Attached) {
    fprintf(stderr, "bench_dlp_hooks: the detours could not be attached\n");
    return 1;
  }
  volatile uintptr_t sink = 0;

  if (!OpenClipboard(nullptr)) {
    fprintf(stderr, "bench_dlp_hooks: no clipboard\n");
    return 1;
  }
  EmptyClipboard();
  SetClipboardData(CF_HDROP, testsupport::GlobalDropList({L"C:\\Users\\u\\Documents\\Quarterly results\\2024 report (final).docx"}));
  SetClipboardData(CF_UNICODETEXT, testsupport::GlobalText(L"a paragraph of the report"));
  CloseClipboard();
  OpenClipboard(nullptr);
  double clipPlain = MedianNsPerCall(20000, [&] { sink = sink + uintptr_t(realGetClipboardData(CF_UNICODETEXT)); });
  double clipHooked = MedianNsPerCall(20000, [&] { sink = sink + uintptr_t(GetClipboardData(CF_UNICODETEXT)); });
  double sequence = MedianNsPerCall(20000, [&] { sink = sink + GetClipboardSequenceNumber(); });
  CloseClipboard();

  WNDCLASSW wc = {};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"bench_dlp_plain";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Quarterly results - Messenger", WS_POPUP, 0, 0, 10, 10,
                                nullptr, nullptr, wc.hInstance, nullptr);
  double showPlain = MedianNsPerCall(20000, [&] { sink = sink + uintptr_t(realShowWindow(window, SW_HIDE)); });
  double showHooked = MedianNsPerCall(20000, [&] { sink = sink + uintptr_t(ShowWindow(window, SW_HIDE)); });
  DestroyWindow(window);

  printf("dlp_clipboard_burst_ns: %.1f\n", clipHooked - clipPlain);
  printf("clipboard_unhooked_ns: %.1f\n", clipPlain);
  printf("dlp_clipboard_burst_vs_unhooked: %.2f\n", clipPlain > 0 ? clipHooked / clipPlain : 0.0);
  printf("clipboard_sequence_number_ns: %.1f\n", sequence);
  printf("showwindow_plain_ns: %.1f\n", showHooked - showPlain);
  printf("showwindow_unhooked_ns: %.1f\n", showPlain);
  return int(sink & 0);
}
