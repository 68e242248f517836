// What an install or a start did: the one answer of every installer above
// the engine (a hook set, a hook group, a member of a set, the DLP rows) and
// of the start-ups that run them.
#pragma once
#include <windows.h>

#include "hook/framework/hook_set.h"

// What an installer did.
enum class InstallStatus {
  NotRun,       // the group's Hook has not run (or another thread is inside it)
  Installed,
  SwitchedOff,  // by the module's settings
  NotThisHost,
  Failed,       // the engine refused an attach; Error says why
  PendingRetry,  // some hooks failed for a passing reason (Error) and are tried again later
  KeptOff,       // a start-up gate kept it off (the suite's switches, a child process)
  UnknownHost,   // a start reached for a host row that names no client it knows
};
struct tag_InstallResult {
  InstallStatus Status;
  LONG Error;  // the engine's first error when Failed or PendingRetry, else NO_ERROR
};

// Closes a hook set: what its commit did.
inline tag_InstallResult CloseHookSet(CHookSet& set) {
  const LONG error = set.Close();
  if (error == NO_ERROR) return {InstallStatus::Installed, NO_ERROR};
  return {set.PendingRetry() ? InstallStatus::PendingRetry : InstallStatus::Failed, error};
}
