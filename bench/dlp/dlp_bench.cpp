// Cost of the DLP verdict that every outbound-file hook asks: answered from
// the verdict cache, and with the side switched off.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "dlp/dlp_engine.h"

int main() {
  const wchar_t* path = L"C:\\Users\\u\\Documents\\Quarterly results\\2024 report (final).docx";
  volatile uint32_t sink = 0;
  uint32_t verdict = 0;

  DlpEnabled.store(0);
  double off = MedianNsPerCall(3000000, [] {}, [&] {
    DlpCheckFile(path, &verdict);
    sink = sink + verdict;
  });

  // A cache that holds a few hundred other paths, as after a day of use.
  DlpEnabled.store(1);
  for (int i = 0; i < 500; ++i) {
    std::wstring other = L"C:\\Users\\u\\Documents\\file " + std::to_wstring(i) + L".docx";
    DlpCheckFile(other.c_str(), &verdict);
  }
  // Each round starts right after a check (no engine lies beside this
  // program, so the check answers allowed), well inside the 3000 ms.
  double cached = MedianNsPerCall(300000, [&] { VerdictCache().Lookup(path, GetTickCount(), &verdict); }, [&] {
    DlpCheckFile(path, &verdict);
    sink = sink + verdict;
  });

  printf("dlp_check_cached_ns: %.2f\n", cached);
  printf("dlp_check_off_ns: %.2f\n", off);
  return int(sink & 0);
}
