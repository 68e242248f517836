// Hook groups: one object per family of hooks that belongs to one kind of
// host process, installed at most once.
#pragma once
#include <windows.h>

#include "hook/framework/hook_set.h"
#include "hook/framework/install_status.h"

// Closes a hook set: what its commit did.
inline tag_InstallResult CloseHookSet(CHookSet& set) {
  const LONG error = set.Close();
  if (error == NO_ERROR) return {InstallStatus::Installed, NO_ERROR};
  return {set.PendingRetry() ? InstallStatus::PendingRetry : InstallStatus::Failed, error};
}

// A derived group implements Hook (attach its hooks; a nonzero result is
// kept and Hook does not run again, 0 lets the next Install run it) and
// UnHook. Each derived group exists once per process as a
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

// A host's hook group: Hook records what it did, Outcome tells it.
class CHookGroup : public CHookBase {
 public:
  tag_InstallResult Outcome() const { return m_outcome; }

 protected:
  // Records the outcome; the value for Hook to return (1 keeps a switched
  // off group from running again, 0 lets the next Install run it).
  LONG Record(InstallStatus status, LONG error = NO_ERROR) {
    m_outcome = {status, error};
    return status == InstallStatus::SwitchedOff ? 1 : 0;
  }
  // Closes the group's hook set and records its commit.
  LONG RecordCommit(CHookSet& set) {
    const tag_InstallResult result = CloseHookSet(set);
    return Record(result.Status, result.Error);
  }

 private:
  tag_InstallResult m_outcome = {InstallStatus::NotRun, NO_ERROR};
};
