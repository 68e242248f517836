// Attach and detach a detour over and over while eight other threads call the
// target in a loop. No thread is enlisted: the commit has to find and move
// them itself. No crash, every call returns the real result, and after every
// commit the target holds exactly the jump or exactly its own bytes.
// Bounded by the number of attach/detach rounds, not by time.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hook/framework/detour_shape.h"
#include "hook/framework/engine/detour.h"

namespace {

// Each commit stops the eight callers wherever they are, so every round has
// some of them to move: an engine that left them inside the replaced bytes
// crashed within the first rounds.
const int kRounds = 100;
const int kWorkers = 8;
const wchar_t kMissingA[] = L"C:\\tolmar_stress_missing_a.txt";
const wchar_t kMissingB[] = L"C:\\tolmar_stress_missing_b.txt";

void* g_real;
volatile LONG g_detourCalls;

typedef int (*AddFn)(int);

int AddDetour(int x) {
  return PassThrough<AddFn>(g_real, 0, TLS_OUT_OF_INDEXES, [](int) { InterlockedIncrement(&g_detourCalls); }, x);
}

BOOL WINAPI MoveFileExWDetour(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return PassThrough<decltype(&MoveFileExW)>(g_real, FALSE, TLS_OUT_OF_INDEXES,
                                             [](BOOL) { InterlockedIncrement(&g_detourCalls); }, from, to, flags);
}

// mov eax,ecx ; add eax,100h ; ret -- the patch copies both instructions.
const uint8_t kAdd100[] = {0x89, 0xC8, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3};

bool CallAdd(void* f, int i) { return reinterpret_cast<AddFn>(f)(i) == i + 0x100; }

bool CallMove(void* f, int) {
  SetLastError(0);
  return reinterpret_cast<decltype(&MoveFileExW)>(f)(kMissingA, kMissingB, 0) == FALSE &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

struct StressTarget {
  const char* why;
  size_t craftedAt;  // offset in the code page, or 0 for a system function
  const wchar_t* module;
  const char* name;
  void* detour;
  bool (*call)(void* f, int i);
};

const StressTarget kTargets[] = {
    {"two copied instructions, one 8-byte store", 0x100, nullptr, nullptr, reinterpret_cast<void*>(&AddDetour),
     CallAdd},
    {"two copied instructions at 12 mod 16: the spin sequence", 0x20C, nullptr, nullptr,
     reinterpret_cast<void*>(&AddDetour), CallAdd},
    {"kernelbase MoveFileExW", 0, L"kernelbase.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveFileExWDetour),
     CallMove},
};

struct Worker {
  void* target;
  bool (*call)(void* f, int i);
  volatile LONG* stop;
  int64_t calls;
  int64_t wrong;
};

DWORD WINAPI CallLoop(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  for (int i = 0; !*w->stop; ++i) {
    if (!w->call(w->target, i)) ++w->wrong;
    ++w->calls;
  }
  return 0;
}

LONG Change(bool attach, void* detour) {
  LONG e = DetourTransactionBegin();
  if (e != NO_ERROR) return e;
  e = attach ? DetourAttach(&g_real, detour) : DetourDetach(&g_real, detour);
  if (e != NO_ERROR) {
    DetourTransactionAbort();
    return e;
  }
  return DetourTransactionCommit();
}

TEST(DetourStress, AttachDetachWhileEightThreadsCall) {
  uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(nullptr, page);
  memset(page, 0xCC, 4096);
  for (const StressTarget& t : kTargets) {
    SCOPED_TRACE(t.why);
    void* target = t.craftedAt ? page + t.craftedAt
                               : reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(t.module), t.name));
    ASSERT_NE(nullptr, target);
    if (t.craftedAt) memcpy(target, kAdd100, sizeof(kAdd100));
    uint8_t original[16];
    memcpy(original, target, sizeof(original));
    g_real = target;
    g_detourCalls = 0;
    volatile LONG stop = 0;
    Worker workers[kWorkers];
    HANDLE threads[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
      workers[i] = {target, t.call, &stop, 0, 0};
      threads[i] = CreateThread(nullptr, 0, CallLoop, &workers[i], 0, nullptr);
      ASSERT_NE(nullptr, threads[i]);
    }
    int failures = 0, torn = 0;
    for (int round = 0; round < kRounds; ++round) {
      failures += Change(true, t.detour) != NO_ERROR;
      torn += *static_cast<uint8_t*>(target) != 0xE9;
      failures += Change(false, t.detour) != NO_ERROR;
      torn += memcmp(original, target, sizeof(original)) != 0;
      if (round % 16 == 0) Sleep(0);
    }
    InterlockedExchange(&stop, 1);
    WaitForMultipleObjects(kWorkers, threads, TRUE, INFINITE);
    int64_t calls = 0, wrong = 0;
    for (int i = 0; i < kWorkers; ++i) {
      calls += workers[i].calls;
      wrong += workers[i].wrong;
      CloseHandle(threads[i]);
    }
    printf("%s: %d rounds, %lld calls, %ld through the detour, %lld wrong\n", t.why, kRounds,
           static_cast<long long>(calls), g_detourCalls, static_cast<long long>(wrong));
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, torn);
    EXPECT_EQ(0, wrong);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(target, g_real);
  }
  VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace
