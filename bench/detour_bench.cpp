// What the detour conventions cost per call, and what a commit costs while
// other threads run. Every figure is the median over rounds of this one run;
// within a round the unhooked target and each kind of detour are timed one
// after the other, so a disturbance of the machine touches all of them.
//
//   detour_added_ns                   the module's detour shape (accessor, guard
//                                     slot, last-error value kept, through the
//                                     thread block) above the unhooked call
//   detour_added_jumps_only_ns        a detour that only calls through: the floor
//   detour_added_api_conventions_ns   the same conventions written with
//                                     GetLastError/SetLastError/TlsGetValue/
//                                     TlsSetValue, for reference
//   detour_added_handwritten_ns       the same conventions written by hand:
//                                     straight-line moves to and from the
//                                     thread block, no accessor, no NoThrow
//   detour_conventions_vs_api_ratio   the first over the api figure
//   detour_shape_vs_handwritten       the first over the hand-written figure
//   detour_shape_slot64_vs_slot0      the module's shape with a guard slot of 64
//                                     or more (the host took the first 64) over
//                                     the same with a slot below 64
//   patch_commit_us                   one attach commit with 16 other threads
//                                     running (stopping and moving them included)
//   deletefile_*                      DeleteFileW on a missing file, unhooked and
//                                     hooked, with the spread of the unhooked
//                                     rounds: a detour of a few ns is far below it
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_timing.h"
#include "hook/framework/hook_entry.h"
#include "hook/framework/detour_shape.h"
#include "hook/framework/engine/detour.h"
#include "hook/framework/hook_transaction.h"

namespace {

const int kRounds = 31;
const int kTrivialCalls = 2000000;
const int kDeleteCalls = 20000;
const int kCommitRounds = 41;
const int kBusyThreads = 16;
const wchar_t kMissing[] = L"C:\\tolmar_bench_missing.txt";

typedef int (*BenchTargetFn)(int);

// The module's shape: a descriptor row, its guard slot, last-error value kept.
enum BenchRow { kBenchTarget, kBenchTarget64, kBenchDeleteFileW, kBenchRowCount };
int BenchTargetDetour(int x);
int BenchTarget64Detour(int x);
BOOL WINAPI DeleteFileWBenchDetour(LPCWSTR path);
tag_HookEntry g_benchRows[kBenchRowCount] = {
    {.Module = L"bench_target.dll", .Function = "BenchTarget", .Detour = reinterpret_cast<void*>(&BenchTargetDetour)},
    // The same whose guard slot is one of the expansion slots (64 and above),
    // as in a host that took the first 64 itself.
    {.Module = L"bench_target.dll", .Function = "BenchTarget", .Detour = reinterpret_cast<void*>(&BenchTarget64Detour)},
    {.Module = L"kernel32.dll", .Function = "DeleteFileW", .Detour = reinterpret_cast<void*>(&DeleteFileWBenchDetour)},
};
DWORD g_benchSlots[kBenchRowCount] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES};

int BenchTargetDetour(int x) {
  return PassThrough<BenchTargetFn>(g_benchRows[kBenchTarget].Real, 0, g_benchSlots[kBenchTarget], [](int) {}, x);
}
int BenchTarget64Detour(int x) {
  return PassThrough<BenchTargetFn>(g_benchRows[kBenchTarget64].Real, 0, g_benchSlots[kBenchTarget64], [](int) {},
                                    x);
}

// The expansion-slot row's guard, taken once the direct slots are all taken.
bool TakeExpansionSlot() {
  std::vector<DWORD> taken;
  for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) {
    taken.push_back(slot);
    if (slot >= 63) break;
  }
  g_benchSlots[kBenchTarget64] = TlsAlloc();
  for (DWORD slot : taken) TlsFree(slot);
  const DWORD slot = g_benchSlots[kBenchTarget64];
  return slot >= 64 && slot != TLS_OUT_OF_INDEXES;
}

// The floor: calls through and nothing else.
void* g_jumpReal;
int JumpOnlyDetour(int x) { return reinterpret_cast<BenchTargetFn>(g_jumpReal)(x); }

// The same conventions the usual way, through the system's functions.
void* g_apiReal;
DWORD g_apiSlot = TLS_OUT_OF_INDEXES;
__attribute__((noinline)) int ApiConventionsDetour(int x) {
  const int r = reinterpret_cast<BenchTargetFn>(g_apiReal)(x);
  const DWORD saved = GetLastError();
  const bool nested = TlsGetValue(g_apiSlot) != nullptr;
  if (!nested) TlsSetValue(g_apiSlot, reinterpret_cast<void*>(1));
  if (!nested) TlsSetValue(g_apiSlot, nullptr);
  SetLastError(saved);
  return r;
}

// The same conventions by hand: last error at gs:[0x68], the guard slot
// (below 64) at gs:[0x1480 + 8 * slot].
void* g_handReal;
uintptr_t g_handSlot;
__attribute__((noinline)) int HandwrittenDetour(int x) {
  const int r = reinterpret_cast<BenchTargetFn>(g_handReal)(x);
  unsigned saved;
  uintptr_t inside;
  const uintptr_t slot = g_handSlot;
  __asm__ __volatile__("movl %%gs:0x68, %0" : "=r"(saved) : : "memory");
  __asm__ __volatile__("movq %%gs:0x1480(,%1,8), %0" : "=r"(inside) : "r"(slot) : "memory");
  if (!inside) {
    __asm__ __volatile__("movq $1, %%gs:0x1480(,%0,8)" : : "r"(slot) : "memory");
    __asm__ __volatile__("movq $0, %%gs:0x1480(,%0,8)" : : "r"(slot) : "memory");
  }
  __asm__ __volatile__("movl %0, %%gs:0x68" : : "r"(saved) : "memory");
  return r;
}

BOOL WINAPI DeleteFileWBenchDetour(LPCWSTR path) {
  return PassThrough<decltype(&DeleteFileW)>(g_benchRows[kBenchDeleteFileW].Real, FALSE,
                                             g_benchSlots[kBenchDeleteFileW], [](BOOL) {}, path);
}

volatile unsigned g_sink;  // keeps the timed calls' results alive

// Nanoseconds per call of f through a pointer the compiler cannot see through.
double TimeTrivial(void* f) {
  BenchTargetFn volatile fn = reinterpret_cast<BenchTargetFn>(f);
  unsigned sink = 0;  // wraps: a signed sum would overflow
  const double start = NowNs();
  for (int i = 0; i < kTrivialCalls; ++i) sink += static_cast<unsigned>(fn(i));
  const double ns = (NowNs() - start) / kTrivialCalls;
  g_sink = sink;
  return ns;
}

double TimeDelete(void* f) {
  decltype(&DeleteFileW) volatile fn = reinterpret_cast<decltype(&DeleteFileW)>(f);
  const double start = NowNs();
  for (int i = 0; i < kDeleteCalls; ++i) fn(kMissing);
  return (NowNs() - start) / kDeleteCalls;
}

// One kind of detour: where its call-through pointer lives and its entry.
struct Kind {
  void** real;
  void* detour;
  std::vector<double> ns;
};

// Times the target hooked by one kind; false when attaching failed.
template <typename Time>
bool TimeHooked(void* target, Kind& k, Time time) {
  *k.real = target;
  if (!AttachDetour(k.real, k.detour)) return false;
  k.ns.push_back(time(target));
  return DetachDetour(k.real, k.detour) != FALSE;
}

// patch_commit_us: one attach commit while busy threads run.
volatile LONG g_stopBusy;
DWORD WINAPI Busy(void*) {
  volatile unsigned n = 0;
  while (!g_stopBusy) ++n;
  return 0;
}

bool TimeCommits(void* target, std::vector<double>* us) {
  HANDLE busy[kBusyThreads];
  for (HANDLE& h : busy) h = CreateThread(nullptr, 0, Busy, nullptr, 0, nullptr);
  bool ok = true;
  for (int r = 0; r < kCommitRounds && ok; ++r) {
    g_jumpReal = target;
    ok = DetourTransactionBegin() == NO_ERROR && DetourAttach(&g_jumpReal, reinterpret_cast<void*>(&JumpOnlyDetour)) == NO_ERROR;
    const double start = NowNs();
    ok = ok && DetourTransactionCommit() == NO_ERROR;
    us->push_back((NowNs() - start) / 1000.0);
    ok = ok && DetachDetour(&g_jumpReal, reinterpret_cast<void*>(&JumpOnlyDetour));
  }
  InterlockedExchange(&g_stopBusy, 1);
  WaitForMultipleObjects(kBusyThreads, busy, TRUE, INFINITE);
  for (HANDLE h : busy) CloseHandle(h);
  return ok;
}

}  // namespace

int main() {
  HMODULE dll = LoadLibraryW(L"bench_target.dll");
  void* target = dll ? reinterpret_cast<void*>(GetProcAddress(dll, "BenchTarget")) : nullptr;
  void* deleteFile = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "DeleteFileW"));
  g_benchSlots[kBenchTarget] = TlsAlloc();
  g_benchSlots[kBenchDeleteFileW] = TlsAlloc();
  g_apiSlot = TlsAlloc();
  g_handSlot = TlsAlloc();
  if (g_handSlot >= 64) {
    printf("bench: no direct thread-block slot for the hand-written detour\n");
    return 1;
  }
  const bool slot64 = TakeExpansionSlot();
  if (!target || !deleteFile || g_benchSlots[kBenchTarget] == TLS_OUT_OF_INDEXES || !slot64 ||
      g_benchSlots[kBenchDeleteFileW] == TLS_OUT_OF_INDEXES || g_apiSlot == TLS_OUT_OF_INDEXES) {
    printf("bench: set-up failed\n");
    return 1;
  }
  Kind full = {&g_benchRows[kBenchTarget].Real, g_benchRows[kBenchTarget].Detour, {}};
  Kind full64 = {&g_benchRows[kBenchTarget64].Real, g_benchRows[kBenchTarget64].Detour, {}};
  Kind jumps = {&g_jumpReal, reinterpret_cast<void*>(&JumpOnlyDetour), {}};
  Kind api = {&g_apiReal, reinterpret_cast<void*>(&ApiConventionsDetour), {}};
  Kind hand = {&g_handReal, reinterpret_cast<void*>(&HandwrittenDetour), {}};
  Kind del = {&g_benchRows[kBenchDeleteFileW].Real, g_benchRows[kBenchDeleteFileW].Detour, {}};
  std::vector<double> unhooked, deleteUnhooked;
  TimeTrivial(target);  // warm-up
  TimeDelete(deleteFile);
  for (int r = 0; r < kRounds; ++r) {
    unhooked.push_back(TimeTrivial(target));
    deleteUnhooked.push_back(TimeDelete(deleteFile));
    // The two slot kinds take turns at going first.
    Kind& first = r % 2 ? full64 : full;
    Kind& second = r % 2 ? full : full64;
    if (!TimeHooked(target, first, TimeTrivial) || !TimeHooked(target, second, TimeTrivial) ||
        !TimeHooked(target, jumps, TimeTrivial) ||
        !TimeHooked(target, api, TimeTrivial) || !TimeHooked(target, hand, TimeTrivial) ||
        !TimeHooked(deleteFile, del, TimeDelete)) {
      printf("bench: attaching failed\n");
      return 1;
    }
  }
  std::vector<double> commits;
  if (!TimeCommits(target, &commits)) {
    printf("bench: commit with busy threads failed\n");
    return 1;
  }
  const double base = Median(unhooked);
  const double added = Median(full.ns) - base;
  const double addedApi = Median(api.ns) - base;
  const double addedHand = Median(hand.ns) - base;
  printf("trivial_call_unhooked_ns: %.2f\n", base);
  printf("trivial_call_hooked_ns: %.2f\n", Median(full.ns));
  printf("detour_added_ns: %.2f\n", added);
  printf("detour_added_jumps_only_ns: %.2f\n", Median(jumps.ns) - base);
  printf("detour_added_api_conventions_ns: %.2f\n", addedApi);
  printf("detour_added_handwritten_ns: %.2f\n", addedHand);
  printf("detour_conventions_vs_api_ratio: %.3f\n", addedApi > 0 ? added / addedApi : 0.0);
  const double shapeRatio = addedHand > 0 ? added / addedHand : 0.0;
  printf("detour_shape_vs_handwritten: %.3f\n", shapeRatio);
  printf("detour_shape_vs_handwritten_goal_ratio: %.2f\n", shapeRatio / 1.1);  // goal: at most 1
  const double added64 = Median(full64.ns) - base;
  const double slotRatio = added > 0 ? added64 / added : 0.0;
  printf("detour_added_slot64_ns: %.2f\n", added64);
  printf("detour_shape_slot64_vs_slot0: %.3f\n", slotRatio);
  printf("detour_shape_slot64_vs_slot0_goal_ratio: %.2f\n", slotRatio / 1.3);  // goal: at most 1
  printf("patch_commit_us: %.1f\n", Median(commits));
  printf("patch_commit_busy_threads: %d\n", kBusyThreads);
  printf("deletefile_unhooked_ns: %.0f\n", Median(deleteUnhooked));
  printf("deletefile_hooked_ns: %.0f\n", Median(del.ns));
  printf("deletefile_unhooked_spread_ns: %.0f\n", Percentile(deleteUnhooked, 0.9) - Percentile(deleteUnhooked, 0.1));
  return 0;
}
