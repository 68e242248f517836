// What a detour that follows the module's conventions costs per call.
//   detour_added_ns          hooked minus unhooked time of one call of a trivial
//                            exported function, in nanoseconds
//   detour_ratio_deletefile  hooked over unhooked time of DeleteFileW on a
//                            missing file
// plus a breakdown of the added cost. Every figure is the median over rounds
// measured in this one run; hooked and unhooked rounds alternate.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "hook/api_mon.h"
#include "hook/detour_shape.h"
#include "hook/hook_transaction.h"

namespace {

const int kRounds = 21;
const int kTrivialCalls = 2000000;
const int kDeleteCalls = 20000;
const wchar_t kMissing[] = L"C:\\tolmar_bench_missing.txt";

typedef int (*BenchTargetFn)(int);

// The pass-through detours: accessor, guard slot, last-error save and restore.
class BenchTargetMon : public GuardedAPIMon {
 public:
  static BenchTargetMon* Get() {
    static BenchTargetMon* s_instance;
    return AccessMonitor(s_instance, "BenchTarget", reinterpret_cast<void*>(&Detour));
  }
  static int Detour(int x) {
    BenchTargetMon* mon = Get();
    return PassThrough<BenchTargetFn>(mon ? mon->m_real : nullptr, 0, mon ? mon->m_tlsIndex : TLS_OUT_OF_INDEXES,
                                      [](int) {}, x);
  }
};

class DeleteFileWMon : public GuardedAPIMon {
 public:
  static DeleteFileWMon* Get() {
    static DeleteFileWMon* s_instance;
    return AccessMonitor(s_instance, "DeleteFileW", reinterpret_cast<void*>(&Detour));
  }
  static BOOL WINAPI Detour(LPCWSTR path) {
    DeleteFileWMon* mon = Get();
    return PassThrough<decltype(&DeleteFileW)>(mon ? mon->m_real : nullptr, FALSE,
                                               mon ? mon->m_tlsIndex : TLS_OUT_OF_INDEXES, [](BOOL) {}, path);
  }
};

// Breakdown: the same target with a detour that only calls through (the
// jumps), and one that adds only the last-error save and restore.
void* g_jumpReal;
int JumpOnlyDetour(int x) { return reinterpret_cast<BenchTargetFn>(g_jumpReal)(x); }
void* g_errorReal;
int LastErrorDetour(int x) {
  const int r = reinterpret_cast<BenchTargetFn>(g_errorReal)(x);
  CSavedLastError saved;
  return r;
}

volatile int g_sink;  // keeps the timed calls' results alive

double Now() {
  static LARGE_INTEGER freq;
  if (!freq.QuadPart) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(freq.QuadPart);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds per call of f through a pointer the compiler cannot see through.
double TimeTrivial(void* f) {
  BenchTargetFn volatile fn = reinterpret_cast<BenchTargetFn>(f);
  int sink = 0;
  const double start = Now();
  for (int i = 0; i < kTrivialCalls; ++i) sink += fn(i);
  const double ns = (Now() - start) / kTrivialCalls;
  g_sink = sink;
  return ns;
}

double TimeDelete(void* f) {
  decltype(&DeleteFileW) volatile fn = reinterpret_cast<decltype(&DeleteFileW)>(f);
  const double start = Now();
  for (int i = 0; i < kDeleteCalls; ++i) fn(kMissing);
  return (Now() - start) / kDeleteCalls;
}

struct Pair {
  std::vector<double> unhooked, hooked;
};

// Alternates unhooked and hooked rounds of the same target.
template <typename Time>
bool Measure(void* target, void** real, void* detour, Time time, Pair* out) {
  time(target);  // warm-up
  for (int r = 0; r < kRounds; ++r) {
    out->unhooked.push_back(time(target));
    *real = target;
    if (!AttachDetour(real, detour)) return false;
    out->hooked.push_back(time(target));
    if (!DetachDetour(real, detour)) return false;
  }
  return true;
}

}  // namespace

int main() {
  HMODULE dll = LoadLibraryW(L"bench_target.dll");
  void* target = dll ? reinterpret_cast<void*>(GetProcAddress(dll, "BenchTarget")) : nullptr;
  void* deleteFile = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "DeleteFileW"));
  BenchTargetMon* mon = BenchTargetMon::Get();
  DeleteFileWMon* deleteMon = DeleteFileWMon::Get();
  if (!target || !deleteFile || !mon || !deleteMon) {
    printf("bench: set-up failed\n");
    return 1;
  }
  Pair full, jumps, lastError, del;
  if (!Measure(target, &mon->m_real, mon->m_detour, TimeTrivial, &full) ||
      !Measure(target, &g_jumpReal, reinterpret_cast<void*>(&JumpOnlyDetour), TimeTrivial, &jumps) ||
      !Measure(target, &g_errorReal, reinterpret_cast<void*>(&LastErrorDetour), TimeTrivial, &lastError) ||
      !Measure(deleteFile, &deleteMon->m_real, deleteMon->m_detour, TimeDelete, &del)) {
    printf("bench: attaching failed\n");
    return 1;
  }
  const double unhooked = Median(full.unhooked);
  printf("trivial_call_unhooked_ns: %.2f\n", unhooked);
  printf("trivial_call_hooked_ns: %.2f\n", Median(full.hooked));
  printf("detour_added_ns: %.2f\n", Median(full.hooked) - unhooked);
  printf("detour_added_jumps_only_ns: %.2f\n", Median(jumps.hooked) - Median(jumps.unhooked));
  printf("detour_added_jumps_and_last_error_ns: %.2f\n", Median(lastError.hooked) - Median(lastError.unhooked));
  printf("deletefile_unhooked_ns: %.0f\n", Median(del.unhooked));
  printf("deletefile_hooked_ns: %.0f\n", Median(del.hooked));
  printf("detour_ratio_deletefile: %.4f\n", Median(del.hooked) / Median(del.unhooked));
  return 0;
}
