// Cost of the two WeChat hooks for the calls they let through: the built-in
// browser's navigation with an address that fails the cheap tests
// (about:blank) and with an https address the suite finds clean, and the
// message-text method with a text that fails the cheap tests (a wrong length
// field), with a well-formed text and with a well-formed text holding a
// link the suite finds clean. The suite's query is a stand-in that answers
// "clean" at once (as the monitor module's would for a known address), and
// the switches are read as in the client: by the module's switch reader. Each hook is
// attached over a function of this program the way it is attached in the
// client; the same function called through its trampoline is the unhooked
// call. Every read of the client's memory is one of the module's reads that
// cannot fault (a copy under a guarded call); their cost is printed too.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bench_timing.h"
#include "files/message_link.h"
#include "host/suite_registry.h"
#include "hook/framework/hook_transaction.h"
#include "runtime/host_memory.h"
#include "url/url_query.h"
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

// The suite's verdict functions as the monitor module exports them, answering
// at once: no verdict flags, a clean address.
int CleanQuery(const char*, const char*, uint32_t* flags, uint32_t* category, uint32_t* subType, uint32_t* extra,
               uint32_t*, uint32_t, uint32_t, uint32_t* detail) {
  *flags = *category = *subType = *extra = *detail = 0;
  return 1;
}

int CleanQueryEx(tag_UrlQueryEx* query) {
  query->Flags = 0;
  return 1;
}

// An address in the browser's string object: inline up to 22 characters,
// else in a buffer the object points to; the scheme and host parts recorded.
void SetUrl(Params& params, const char* text, size_t hostEnd) {
  memset(params.url, 0, sizeof params.url);
  const size_t length = strlen(text);
  if (length <= 22) {
    memcpy(params.url, text, length);
    params.url[23] = static_cast<uint8_t>(length);
  } else {
    const uint64_t words[3] = {reinterpret_cast<uintptr_t>(text), length, (length + 1) | (1ull << 63)};
    memcpy(params.url, words, sizeof words);
  }
  const int32_t scheme[2] = {0, static_cast<int32_t>(strchr(text, ':') - text)};
  memcpy(params.url + 32, scheme, sizeof scheme);
  const int32_t host[2] = {scheme[1] + 3, static_cast<int32_t>(hostEnd) - scheme[1] - 3};
  memcpy(params.url + 40, host, sizeof host);
  for (int i = 2; i < 8; ++i) {
    const int32_t absent[2] = {0, -1};
    memcpy(params.url + 32 + 8 * i, absent, sizeof absent);
  }
}

}  // namespace

int main() {
  // As the module's start in the client: the switch reader runs, and the
  // suite's verdict functions are there.
  if (!StartSuiteSwitchReader()) return 1;
  RegisterUrlQueryContext(0, reinterpret_cast<void*>(&CleanQuery));
  GetUrlQueryContext().QueryUrlEx = &CleanQueryEx;
  // The browser: an inline "about:blank" with its scheme part.
  CWeixinUrlMon& mon = CWeixinUrlMon::Get();
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0, sizeof items[0]);
  items[0].TargetOffset = 1;
  const uint32_t objectOffset = 24;
  memcpy(items[0].Extra, &objectOffset, 4);
  mon.SetHookPoints(kUrlHookPointType, items);
  mon.m_navigate.Real = reinterpret_cast<void*>(&BenchNavigate);
  if (!AttachDetour(&mon.m_navigate.Real, reinterpret_cast<void*>(&UrlNavigateDetour))) return 1;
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
  Navigate_t volatile real = reinterpret_cast<Navigate_t>(mon.m_navigate.Real);
  const uintptr_t p = reinterpret_cast<uintptr_t>(&params);
  const double navigatePlain = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + real(1, 2, p, 4); });
  const double navigateHooked = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + hooked(1, 2, p, 4); });
  static const char kHttps[] = "https://news.example.com/articles/2024/quarterly-results?id=4467&from=timeline";
  SetUrl(params, kHttps, strlen("https://news.example.com"));
  const double httpsPlain = MedianNsPerCall(100000, [&] { g_Sink = g_Sink + real(1, 2, p, 4); });
  const double httpsHooked = MedianNsPerCall(100000, [&] { g_Sink = g_Sink + hooked(1, 2, p, 4); });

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
  // Well-formed: the length field says 12; then a text with a link.
  text.length = 12;
  const double wellformedHooked = MedianNsPerCall(100000, [&] { g_Sink = g_Sink + method(self, 0, &text); });
  static const wchar_t kLinkText[] = L"see https://news.example.com/a?id=4467 before the call";
  text.text = kLinkText;
  text.length = static_cast<uint32_t>(wcslen(kLinkText));
  const double linkHooked = MedianNsPerCall(100000, [&] { g_Sink = g_Sink + method(self, 0, &text); });

  uint8_t copy[96];
  const double read = MedianNsPerCall(200000, [&] { g_Sink = g_Sink + ReadHostMemory(params.url, copy, sizeof copy); });

  printf("weixin_navigate_nonhttp_ns: %.1f\n", navigateHooked - navigatePlain);
  printf("weixin_navigate_nonhttp_goal_ratio: %.2f\n", (navigateHooked - navigatePlain) / 100.0);  // goal: at most 1
  printf("weixin_navigate_https_ns: %.1f\n", httpsHooked - httpsPlain);
  printf("weixin_navigate_https_goal_ratio: %.2f\n", (httpsHooked - httpsPlain) / 300.0);  // goal: at most 1
  printf("message_text_hook_wellformed_ns: %.1f\n", wellformedHooked - methodPlain);
  printf("message_text_hook_wellformed_goal_ratio: %.2f\n", (wellformedHooked - methodPlain) / 300.0);  // goal: at most 1
  printf("message_text_hook_wellformed_link_ns: %.1f\n", linkHooked - methodPlain);
  printf("message_text_hook_wellformed_link_goal_ratio: %.2f\n", (linkHooked - methodPlain) / 300.0);  // goal: at most 1
  printf("message_text_hook_ns: %.1f\n", methodHooked - methodPlain);
  printf("message_text_hook_goal_ratio: %.2f\n", (methodHooked - methodPlain) / 50.0);  // goal: at most 1
  printf("message_text_hook_value3_ns: %.1f\n", valueHooked - methodPlain);
  printf("message_text_hook_xsave: %u\n", g_MessageTextUseXsave);
  printf("host_memory_read_ns: %.1f\n", read);
  StopSuiteSwitchReader(2000);
  return int(g_Sink & 0);
}
