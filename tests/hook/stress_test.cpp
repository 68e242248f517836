// Attach and detach a detour over and over while four other threads call the
// target in a loop: no crash, and every call returns the real result.
// Bounded by the number of attach/detach rounds, not by time.
#include <windows.h>
#include <gtest/gtest.h>

#include "hook/detour_shape.h"
#include "hook/engine/detour.h"

namespace {

const int kRounds = 300;
const int kWorkers = 4;
const wchar_t kMissingA[] = L"C:\\tolmar_stress_missing_a.txt";
const wchar_t kMissingB[] = L"C:\\tolmar_stress_missing_b.txt";

void* g_real;
volatile LONG g_detourCalls;

BOOL WINAPI DeleteFileWDetour(LPCWSTR path) {
  return PassThrough<decltype(&DeleteFileW)>(g_real, FALSE, TLS_OUT_OF_INDEXES,
                                             [](BOOL) { InterlockedIncrement(&g_detourCalls); }, path);
}

BOOL WINAPI MoveFileExWDetour(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return PassThrough<decltype(&MoveFileExW)>(g_real, FALSE, TLS_OUT_OF_INDEXES,
                                             [](BOOL) { InterlockedIncrement(&g_detourCalls); }, from, to, flags);
}

struct StressTarget {
  const wchar_t* module;
  const char* name;
  void* detour;
  bool enlistWorkers;  // suspend the callers while patching (their IP may be inside the copied bytes)
  const char* why;
};

const StressTarget kTargets[] = {
    {L"kernel32.dll", "DeleteFileW", reinterpret_cast<void*>(&DeleteFileWDetour), false,
     "one 8-byte first instruction, patched with one 16-byte store"},
    {L"kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveFileExWDetour), false,
     "12 bytes into a 16-byte block: the spin sequence"},
    {L"kernelbase.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveFileExWDetour), true,
     "two copied instructions: callers enlisted and moved when stopped between them"},
};

struct Worker {
  void* target;
  bool isMove;
  volatile LONG* stop;
  LONG calls;
  LONG wrong;
};

DWORD WINAPI CallLoop(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  while (!*w->stop) {
    SetLastError(0);
    const BOOL r = w->isMove ? reinterpret_cast<decltype(&MoveFileExW)>(w->target)(kMissingA, kMissingB, 0)
                             : reinterpret_cast<decltype(&DeleteFileW)>(w->target)(kMissingA);
    if (r != FALSE || GetLastError() != ERROR_FILE_NOT_FOUND) ++w->wrong;
    ++w->calls;
  }
  return 0;
}

LONG Change(bool attach, const StressTarget& t, HANDLE* threads) {
  LONG e = DetourTransactionBegin();
  if (e != NO_ERROR) return e;
  for (int i = 0; t.enlistWorkers && i < kWorkers; ++i) DetourUpdateThread(threads[i]);
  e = attach ? DetourAttach(&g_real, t.detour) : DetourDetach(&g_real, t.detour);
  if (e != NO_ERROR) {
    DetourTransactionAbort();
    return e;
  }
  return DetourTransactionCommit();
}

TEST(DetourStress, AttachDetachWhileFourThreadsCall) {
  for (const StressTarget& t : kTargets) {
    SCOPED_TRACE(t.why);
    void* target = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(t.module), t.name));
    ASSERT_NE(nullptr, target);
    g_real = target;
    g_detourCalls = 0;
    volatile LONG stop = 0;
    Worker workers[kWorkers];
    HANDLE threads[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
      workers[i] = {target, t.detour == reinterpret_cast<void*>(&MoveFileExWDetour), &stop, 0, 0};
      threads[i] = CreateThread(nullptr, 0, CallLoop, &workers[i], 0, nullptr);
      ASSERT_NE(nullptr, threads[i]);
    }
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      failures += Change(true, t, threads) != NO_ERROR;
      failures += Change(false, t, threads) != NO_ERROR;
      if (round % 16 == 0) Sleep(0);
    }
    InterlockedExchange(&stop, 1);
    WaitForMultipleObjects(kWorkers, threads, TRUE, INFINITE);
    LONG calls = 0, wrong = 0;
    for (int i = 0; i < kWorkers; ++i) {
      calls += workers[i].calls;
      wrong += workers[i].wrong;
      CloseHandle(threads[i]);
    }
    printf("%ls!%s: %d rounds, %ld calls, %ld through the detour, %ld wrong\n", t.module, t.name, kRounds, calls,
           g_detourCalls, wrong);
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, wrong);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(target, g_real);
  }
}

}  // namespace
