// Once-only guards with three states: 0 not started, 1 running, 2 done.
#pragma once
#include <windows.h>

#include "base/thread_block.h"

// A thread that finds 1 yields with Sleep(0) and retries.
template <typename Fn>
void RunOnce(volatile LONG* state, Fn fn) {
  for (;;) {
    LONG seen = InterlockedCompareExchange(state, 1, 0);
    if (seen == 2) return;
    if (seen == 0) {
      fn();
      InterlockedExchange(state, 2);
      return;
    }
    Sleep(0);
  }
}

// For a set-up that host threads reach anywhere, also under the loader lock
// and again from inside its own work (a module it loads calling back): runs
// fn once and returns true once it is done. It returns false, without
// waiting, on the thread that runs fn (re-entry) and on a thread that owns
// the loader lock while another runs fn (that one may be waiting for the
// lock), and after waitMs of waiting otherwise; the caller then goes on
// without what fn sets up.
template <typename Fn>
bool RunOnceWithoutCycle(volatile LONG* state, volatile DWORD* runner, DWORD waitMs, Fn fn) {
  // Done stays done: a plain load answers every later call (x86 keeps loads
  // in order; the barrier keeps the compiler from moving the caller's reads
  // of what fn set up before it).
  if (*state == 2) {
    __asm__ __volatile__("" ::: "memory");
    return true;
  }
  LONG seen = InterlockedCompareExchange(state, 1, 0);
  if (seen == 0) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(runner), static_cast<LONG>(GetCurrentThreadId()));
    fn();
    InterlockedExchange(state, 2);
    return true;
  }
  if (seen == 2) return true;
  if (*runner == GetCurrentThreadId() || threadblock::OwnsLoaderLock()) return false;
  const DWORD start = GetTickCount();
  while (*state != 2) {
    if (GetTickCount() - start >= waitMs) return false;
    Sleep(1);
  }
  return true;
}
