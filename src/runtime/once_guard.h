// Three-state once-only guard: 0 not started, 1 running, 2 done. A thread
// that finds 1 yields with Sleep(0) and retries.
#pragma once
#include <windows.h>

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
