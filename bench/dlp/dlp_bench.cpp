// Cost of the DLP verdict that every outbound-file hook asks: answered from
// the verdict cache with few and with many paths seen (in one order and
// shuffled), through the 8-bit entry, and with the side switched off; and
// what the cache keeps after a burst of paths and at its cap.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>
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

// Starts every round right after the verdicts were made again (no engine
// lies beside this program, so each check answers allowed), well inside
// the 3000 ms.
void Recheck(const std::vector<std::wstring>& paths) {
  VerdictCache().Clear();
  uint32_t verdict = 0;
  for (const std::wstring& p : paths) DlpCheckFile(p.c_str(), &verdict);
}

// One cached check of `path` per call.
double CachedNs(const std::vector<std::wstring>& seen, const wchar_t* path) {
  uint32_t verdict = 0;
  return MedianNsPerCall(300000, [&] { Recheck(seen); }, [&] {
    DlpCheckFile(path, &verdict);
    sink = sink + verdict;
  });
}

// The committed private memory of the process: what the allocators took
// from the system.
size_t PrivateBytes() {
  size_t bytes = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) bytes += info.RegionSize;
    if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;
  }
  return bytes;
}

}  // namespace

int main() {
  const std::wstring path = L"C:\\Users\\u\\Documents\\Quarterly results\\2024 report (final).docx";
  uint32_t verdict = 0;

  g_DlpEnabled.store(0);
  double off = MedianNsPerCall(3000000, [] {}, [&] {
    DlpCheckFile(path.c_str(), &verdict);
    sink = sink + verdict;
  });

  g_DlpEnabled.store(1);
  std::vector<std::wstring> seen{path};
  for (int i = 0; i < 9; ++i) seen.push_back(Document(i));
  double cached10 = CachedNs(seen, path.c_str());
  char ansiPath[MAX_PATH];
  WideCharToMultiByte(CP_THREAD_ACP, 0, path.c_str(), -1, ansiPath, sizeof ansiPath, nullptr, nullptr);
  double cachedAnsi = MedianNsPerCall(300000, [&] { Recheck(seen); }, [&] {
    DlpCheckFileA(ansiPath, &verdict);
    sink = sink + verdict;
  });
  for (int i = 9; i < 100000; ++i) seen.push_back(Document(i));
  double cached100k = CachedNs(seen, path.c_str());
  const size_t entries100k = VerdictCache().Size();

  // The 100,000 paths, each once per round, in a shuffled order.
  std::vector<const wchar_t*> order;
  for (const std::wstring& p : seen) order.push_back(p.c_str());
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  size_t next = 0;
  double shuffled100k = MedianNsPerCall(int(order.size()), [&] { Recheck(seen); next = 0; }, [&] {
    DlpCheckFile(order[next++], &verdict);
    sink = sink + verdict;
  });
  VerdictCache().Clear();

  // 200,000 distinct paths, the first 100,000 of them more than 3000 ms
  // before the rest.
  CVerdictCache burst;
  for (int i = 0; i < 200000; ++i) {
    const DWORD now = i < 100000 ? DWORD(i / 100) : DWORD(10000 + (i - 100000) / 100);
    uint32_t ticket = 0;
    const tag_VerdictKey key = VerdictKeyOfPath(Document(i));
    if (burst.Begin(key, now, &verdict, &ticket) == CVerdictCache::kAsk) burst.Finish(key, ticket, 0);
  }
  const size_t afterBurst = burst.Size(), burstBytes = burst.Bytes();

  // Fresh 1,024-character paths, twice as many as the cache holds: its
  // memory as the allocator took it from the system.
  const size_t before = PrivateBytes();
  size_t atCap = 0;
  {
    CVerdictCache full;
    std::wstring longPath = L"C:\\" + std::wstring(1024 - 3, L'p');
    for (size_t i = 0; i < 2 * full.CapEntries(); ++i) {
      const std::wstring number = std::to_wstring(i);
      longPath.replace(longPath.size() - number.size(), number.size(), number);
      uint32_t ticket = 0;
      const tag_VerdictKey key = VerdictKeyOfPath(longPath);
      if (full.Begin(key, 1000, &verdict, &ticket) == CVerdictCache::kAsk) full.Finish(key, ticket, 0);
    }
    const size_t after = PrivateBytes();
    atCap = after > before ? after - before : 0;
    printf("dlp_cache_entries_at_cap: %zu\n", full.Size());
  }

  printf("dlp_check_cached_ns: %.2f\n", cached10);
  printf("dlp_check_cached_ansi_ns: %.2f\n", cachedAnsi);
  printf("dlp_check_cached_ansi_goal_ratio: %.2f\n", cachedAnsi / 300.0);  // goal: at most 1
  printf("dlp_check_cached_100k_ns: %.2f\n", cached100k);
  printf("dlp_check_cached_100k_shuffled_ns: %.2f\n", shuffled100k);
  printf("dlp_check_cached_100k_shuffled_goal_ratio: %.2f\n", shuffled100k / 300.0);  // goal: at most 1
  printf("dlp_cache_entries_at_100k: %zu\n", entries100k);
  printf("dlp_cache_entries_after_burst: %zu\n", afterBurst);
  printf("dlp_cache_bytes_after_burst: %zu\n", burstBytes);
  printf("dlp_cache_bytes_at_cap: %zu\n", atCap);
  printf("dlp_cache_bytes_at_cap_goal_ratio: %.2f\n", double(atCap) / double(8u << 20));  // goal: at most 1
  printf("dlp_check_off_ns: %.2f\n", off);
  return int(sink & 0);
}
