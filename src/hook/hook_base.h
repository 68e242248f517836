// Hook groups: one object per family of hooks that belongs to one kind of
// host process, installed at most once.
#pragma once
#include <windows.h>

// A derived group implements Hook (attach its hooks, return nonzero on
// success) and UnHook. Each derived group exists once per process as a
// function-local static reached through its own accessor; hooks are never
// removed when the process ends.
class CHookBase {
 public:
  CHookBase() = default;
  virtual ~CHookBase() = default;
  virtual LONG Hook() = 0;
  virtual LONG UnHook() = 0;

  // Runs Hook unless another thread is inside Install of this group (then 0
  // at once, without waiting) or a nonzero result is already stored. Returns
  // the stored result. A group whose Hook returned 0 is tried again next time.
  LONG Install();

  LONG Result() const { return m_result; }
  // Forgets a stored result, so that the next Install runs Hook again: for
  // a Hook whose attach was queued in a hook set that then failed it.
  void ForgetResult() { InterlockedExchange(&m_result, 0); }

 private:
  volatile LONG m_busy = 0;  // taken and released atomically
  [[maybe_unused]] LONG m_reserved = 0;  // stays 0
  volatile LONG m_result = 0;
};
