// Hooks that find their own target and are installed at most once (the
// loader hook, the built-in browser's navigation hook).
#pragma once
#include <windows.h>

#include "hook/framework/install_status.h"

// A derived class implements Hook (attach its hooks; Installed is kept and
// Hook does not run again, any other answer lets the next Install run it)
// and UnHook. Each derived class exists once per process as a
// function-local static reached through its own accessor; hooks are never
// removed when the process ends.
class CHookBase {
 public:
  CHookBase() = default;
  virtual ~CHookBase() = default;
  virtual InstallStatus Hook() = 0;
  virtual LONG UnHook() = 0;

  // Runs Hook unless another thread is inside Install of this object (then
  // NotRun at once, without waiting) or Installed is already stored. Returns
  // the stored result. One whose Hook answered otherwise is tried again next
  // time.
  InstallStatus Install();

  InstallStatus Result() const { return static_cast<InstallStatus>(m_result); }
  // Forgets a stored result, so that the next Install runs Hook again: for
  // a Hook whose attach was queued in a hook set that then failed it.
  void ForgetResult() { InterlockedExchange(&m_result, static_cast<LONG>(InstallStatus::NotRun)); }

 private:
  volatile LONG m_busy = 0;  // taken and released atomically
  [[maybe_unused]] LONG m_reserved = 0;  // stays 0
  volatile LONG m_result = static_cast<LONG>(InstallStatus::NotRun);
};
