// Cost of the DLP verdict that every outbound-file hook asks: answered from
// the verdict cache with few and with many paths seen, and with the side
// switched off; and what the cache keeps after a burst of paths.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "dlp/dlp_engine.h"

namespace {

// Paths with a long shared beginning, as a user's documents have.
std::wstring Document(int i) {
  return L"C:\\Users\\u\\Documents\\Quarterly results\\2024 report (final) " + std::to_wstring(i) + L".docx";
}

volatile uint32_t sink = 0;

// One cached check of `path`; each round starts right after a check (no
// engine lies beside this program, so the check answers allowed), well
// inside the 3000 ms.
double CachedNs(const wchar_t* path) {
  uint32_t verdict = 0;
  return MedianNsPerCall(300000, [&] { VerdictCache().Lookup(path, GetTickCount(), &verdict); }, [&] {
    DlpCheckFile(path, &verdict);
    sink = sink + verdict;
  });
}

}  // namespace

int main() {
  const wchar_t* path = L"C:\\Users\\u\\Documents\\Quarterly results\\2024 report (final).docx";
  uint32_t verdict = 0;

  DlpEnabled.store(0);
  double off = MedianNsPerCall(3000000, [] {}, [&] {
    DlpCheckFile(path, &verdict);
    sink = sink + verdict;
  });

  DlpEnabled.store(1);
  for (int i = 0; i < 9; ++i) DlpCheckFile(Document(i).c_str(), &verdict);
  double cached10 = CachedNs(path);
  for (int i = 9; i < 100000; ++i) DlpCheckFile(Document(i).c_str(), &verdict);
  const size_t entries100k = VerdictCache().Size();
  double cached100k = CachedNs(path);

  // 200,000 distinct paths, the first 100,000 of them more than 3000 ms
  // before the rest.
  CVerdictCache burst;
  for (int i = 0; i < 200000; ++i) {
    const DWORD now = i < 100000 ? DWORD(i / 100) : DWORD(10000 + (i - 100000) / 100);
    burst.Lookup(Document(i), now, &verdict);
    burst.Store(Document(i), 0);
  }

  printf("dlp_check_cached_ns: %.2f\n", cached10);
  printf("dlp_check_cached_100k_ns: %.2f\n", cached100k);
  printf("dlp_cache_entries_at_100k: %zu\n", entries100k);
  printf("dlp_cache_entries_after_burst: %zu\n", burst.Size());
  printf("dlp_cache_cap: %zu\n", burst.Cap());
  printf("dlp_cache_bytes_after_burst: %zu\n", burst.Bytes());
  printf("dlp_check_off_ns: %.2f\n", off);
  return int(sink & 0);
}
