// The one transaction pattern every attach and detach in the module uses:
// begin (give up when another transaction is open), enlist the current thread
// only, queue the changes, commit; a failure before the commit aborts, so no
// transaction is ever left open. The commit itself stops and moves the
// host's other threads (see engine/detour.h), so none is enlisted here.
#pragma once
#include <windows.h>

#include "hook/engine/detour.h"
#include "host/module.h"

// Runs body() inside one transaction. body queues DetourAttach/DetourDetach
// calls and returns FALSE to abort. TRUE only when the commit returned 0.
template <typename Body>
BOOL InHookTransaction(Body&& body) {
  if (DetourTransactionBegin() != NO_ERROR) return FALSE;
  if (DetourUpdateThread(GetCurrentThread()) != NO_ERROR || !body()) {
    DetourTransactionAbort();
    return FALSE;
  }
  if (DetourTransactionCommit() != NO_ERROR) return FALSE;
  // Patched code now jumps into the module: it must never unload.
  PinModule();
  return TRUE;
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
