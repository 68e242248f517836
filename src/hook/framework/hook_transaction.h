// The one transaction pattern every attach and detach in the module uses:
// begin (which waits, about a second at most, for another thread's
// transaction, then gives up), enlist the current thread only, queue the
// changes, commit; a failure before the commit aborts, so no transaction is
// ever left open. Attaches that may be tried again later go through a hook
// set (hook_set.h); these helpers make one attempt. The commit itself stops and moves the
// host's other threads (see engine/detour.h), so none is enlisted here.
#pragma once
#include <windows.h>

#include "hook/framework/engine/detour.h"
#include "base/module.h"

// Runs body() inside one transaction. body queues DetourAttach/DetourDetach
// calls and returns their first error (NO_ERROR to go on to the commit).
// Returns the commit's result, the error that aborted, or
// ERROR_INVALID_OPERATION when no transaction could begin (another thread's
// stayed open past the wait, or this thread has one open).
template <typename Body>
LONG InHookTransactionStatus(Body&& body) {
  const LONG begun = DetourTransactionBegin();
  if (begun != NO_ERROR) return begun;
  LONG error = DetourUpdateThread(GetCurrentThread());
  if (error == NO_ERROR) error = body();
  if (error != NO_ERROR) {
    DetourTransactionAbort();
    return error;
  }
  const LONG committed = DetourTransactionCommit();
  // Patched code now jumps into the module: it must never unload.
  if (committed == NO_ERROR) PinModule();
  return committed;
}

// The same with a body that returns FALSE to abort: TRUE only when the
// commit returned 0.
template <typename Body>
BOOL InHookTransaction(Body&& body) {
  return InHookTransactionStatus([&]() -> LONG { return body() ? NO_ERROR : ERROR_INVALID_FUNCTION; }) == NO_ERROR;
}

// Attaches one detour over *real in its own transaction (*real becomes the
// trampoline on success and is left alone on failure).
inline BOOL AttachDetour(void** real, void* detour) {
  return InHookTransaction([&] { return DetourAttach(real, detour) == NO_ERROR; });
}

// Removes one detour in its own transaction (*real becomes the target again).
inline BOOL DetachDetour(void** real, void* detour) {
  return InHookTransaction([&] { return DetourDetach(real, detour) == NO_ERROR; });
}
