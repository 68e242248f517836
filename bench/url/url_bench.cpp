// Cost of the URL checks: an address on the messaging vendor's own hosts is
// answered without asking the suite; any other address (and an empty one)
// goes up to the suite's query, here a stand-in that answers "clean" at once
// (as the monitor module's export would), with the switches read as in a
// host (by the module's switch reader); and a warning address is built for a
// dangerous one.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_timing.h"
#include "host/suite_registry.h"
#include "url/url_query.h"
#include "url/warning_url.h"

namespace {

volatile LONG g_Queries = 0;

int CleanQuery(const char*, const char*, uint32_t* flags, uint32_t* category, uint32_t* subType, uint32_t* extra,
               uint32_t*, uint32_t, uint32_t, uint32_t* detail) {
  g_Queries = g_Queries + 1;
  *flags = *category = *subType = *extra = *detail = 0;
  return 1;
}

}  // namespace

int main() {
  if (!StartSuiteSwitchReader()) return 1;
  RegisterUrlQueryContext(0, reinterpret_cast<void*>(&CleanQuery));
  char vendor[kImUrlBufferSize];
  lstrcpynA(vendor, "https://im.qq.com/chat/redirect?target=group&id=4467&from=aio", kImUrlBufferSize);
  volatile uint32_t sink = 0;
  double vendorNs = MedianNsPerCall(20000, [&] { sink = sink + ProcessImUrl(vendor, kImKindQQ, FALSE); });
  printf("url_vendor_host_ns: %.1f\n", vendorNs);
  printf("url_vendor_host_goal_ratio: %.2f\n", vendorNs / 1000.0);  // goal: at most 1
  char other[kImUrlBufferSize];
  lstrcpynA(other, "https://news.example.com/articles/2024/quarterly-results?id=4467&from=group", kImUrlBufferSize);
  const double otherNs = MedianNsPerCall(20000, [&] { sink = sink + ProcessImUrl(other, kImKindQQ, FALSE); });
  char empty[kImUrlBufferSize] = "";
  const double emptyNs = MedianNsPerCall(20000, [&] { sink = sink + ProcessImUrl(empty, kImKindQQ, FALSE); });
  printf("url_nonvendor_host_ns: %.1f\n", otherNs);
  printf("url_nonvendor_host_goal_ratio: %.2f\n", otherNs / 500.0);  // goal: at most 1
  printf("url_empty_address_ns: %.1f\n", emptyNs);
  printf("url_nonvendor_queries: %s\n", g_Queries > 0 ? "asked" : "never asked");

  tag_WarnService service = kWarnServiceTable;
  strcpy(service.SignSalt, "00112233445566778899aabbccddeeff");
  const tag_WarnInputs inputs = {&service, L"bench-machine-0001", 1};
  std::string address = "https://phish.example/login/";
  while (address.size() < 300) address += "account%20verify&session=" + std::to_string(address.size());
  address.resize(300);
  size_t length = 0;
  double warningNs = MedianNsPerCall(200, [&] {
    length = BuildWarningUrlWith(inputs, address.c_str(), 3, L"weixin_webmon", "3.9.6.42").size();
  });
  printf("warning_url_us: %.1f\n", warningNs / 1000.0);
  printf("warning_url_goal_ratio: %.2f\n", warningNs / 1000.0 / 500.0);  // goal: at most 1
  printf("warning_url_chars: %zu\n", length);
  StopSuiteSwitchReader(2000);
  return 0;
}
