// Cost of the two WeChat hooks for the calls they let through at once: the
// built-in browser's navigation with an address that fails the cheap tests,
// and the message-text method with a text that fails them. Each hook is
// attached over a function of this program the way it is attached in the
// client; the same function called through its trampoline is the unhooked
// call. Every read of the client's memory is one of the module's reads that
// cannot fault (a copy under a guarded call); their cost is printed too.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bench_timing.h"
#include "files/message_link.h"
#include "hook/framework/hook_transaction.h"
#include "runtime/host_memory.h"
#include "url/weixin_url_mon.h"

namespace {

volatile uintptr_t g_Sink = 0;

__attribute__((noinline)) uintptr_t BenchNavigate(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  g_Sink = g_Sink + a1 + a2;
  return a3 + a4;
}

__attribute__((noinline)) uintptr_t BenchMessageMethod(void* object, uint32_t value, const void* text) {
  g_Sink = g_Sink + value;
  return reinterpret_cast<uintptr_t>(object) + reinterpret_cast<uintptr_t>(text);
}

typedef uintptr_t (*Navigate_t)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef uintptr_t (*Method_t)(void*, uint32_t, const void*);

struct Params {
  uint8_t head[24];
  uint8_t url[112];
};

}  // namespace

int main() {
  // The browser: an inline "about:blank" with its scheme part.
  CWeixinUrlMon& mon = CWeixinUrlMon::Get();
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0, sizeof items[0]);
  items[0].TargetOffset = 1;
  const uint32_t objectOffset = 24;
  memcpy(items[0].Extra, &objectOffset, 4);
  mon.SetHookPoints(kUrlHookPointType, items);
  mon.m_real = reinterpret_cast<void*>(&BenchNavigate);
  if (!AttachDetour(&mon.m_real, reinterpret_cast<void*>(&UrlNavigateDetour))) return 1;
  Params params = {};
  memcpy(params.url, "about:blank", 11);
  params.url[23] = 11;
  const int32_t scheme[2] = {0, 5};
  memcpy(params.url + 32, scheme, sizeof scheme);
  for (int i = 1; i < 8; ++i) {
    const int32_t absent[2] = {0, -1};
    memcpy(params.url + 32 + 8 * i, absent, sizeof absent);
  }
  // Called through pointers the compiler cannot see through: with a known
  // callee it would keep values in registers the callee leaves alone, which
  // a detour may use.
  Navigate_t volatile hooked = &BenchNavigate;
  Navigate_t volatile real = reinterpret_cast<Navigate_t>(mon.m_real);
  const uintptr_t p = reinterpret_cast<uintptr_t>(&params);
  const double navigatePlain = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + real(1, 2, p, 4); });
  const double navigateHooked = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + hooked(1, 2, p, 4); });

  // The message-text method: a length field of 10 for a 12-character text,
  // and the value 3, which passes before any read.
  g_MessageTextReal = reinterpret_cast<void*>(&BenchMessageMethod);
  SetUpMessageTextStateSave();
  if (!AttachDetour(&g_MessageTextReal, reinterpret_cast<void*>(&MessageTextHook))) return 1;
  static const wchar_t kText[] = L"hello there!";
  struct {
    const wchar_t* text;
    uint32_t length;
  } text = {kText, 10};
  Method_t volatile method = &BenchMessageMethod;
  Method_t volatile methodReal = reinterpret_cast<Method_t>(g_MessageTextReal);
  void* self = &text;
  const double methodPlain = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + methodReal(self, 0, &text); });
  const double methodHooked = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + method(self, 0, &text); });
  const double valueHooked = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + method(self, 3, &text); });

  uint8_t copy[96];
  const double read = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + ReadHostMemory(params.url, copy, sizeof copy); });

  printf("weixin_navigate_nonhttp_ns: %.1f\n", navigateHooked - navigatePlain);
  printf("weixin_navigate_nonhttp_goal_ratio: %.2f\n", (navigateHooked - navigatePlain) / 100.0);  // goal: at most 1
  printf("message_text_hook_ns: %.1f\n", methodHooked - methodPlain);
  printf("message_text_hook_goal_ratio: %.2f\n", (methodHooked - methodPlain) / 50.0);  // goal: at most 1
  printf("message_text_hook_value3_ns: %.1f\n", valueHooked - methodPlain);
  printf("message_text_hook_xsave: %u\n", g_MessageTextUseXsave);
  printf("host_memory_read_ns: %.1f\n", read);
  return int(g_Sink & 0);
}
