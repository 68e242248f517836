// Cost of the URL checks: an address on the messaging vendor's own hosts is
// answered without asking the suite, and a warning address is built for a
// dangerous one.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_timing.h"
#include "url/url_query.h"
#include "url/warning_url.h"

int main() {
  char vendor[kImUrlBufferSize];
  lstrcpynA(vendor, "https://im.qq.com/chat/redirect?target=group&id=4467&from=aio", kImUrlBufferSize);
  volatile uint32_t sink = 0;
  double vendorNs = MedianNsPerCall(20000, [&] { sink = sink + ProcessImUrl(vendor, kImKindQQ, FALSE); });
  printf("url_vendor_host_ns: %.1f\n", vendorNs);
  printf("url_vendor_host_goal_ratio: %.2f\n", vendorNs / 1000.0);  // goal: at most 1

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
  return 0;
}
