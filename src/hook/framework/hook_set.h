// One commit per hook set. Each commit stops every thread of the host, so
// the hooks that belong together (a host's hook set, a hook group's table,
// the DLP rows) go in with one commit:
//
//   {
//     CHookSet set;                 // opens the set on this thread
//     mon->Attach(L"kernel32.dll"); // queued (APIMon, AttachHookEntry and
//     AttachHookEntry(&entry);      // the loader hook queue)
//   }                               // closes it: the queued hooks go in
//
// When the set closes, every queued hook whose target the engine can patch
// (DetourCheckAttach) is attached in one transaction. When that commit
// fails, each of them is attached in a transaction of its own, so that one
// hook that cannot go in keeps no other out: the hooks installed are those
// that one transaction per hook would install. A hook that the check
// refuses is not tried (its attach would fail the same way).
//
// Only the thread that opened a set queues; a set opened inside another on
// the same thread joins the outer one, and one opened on another thread
// meanwhile queues nothing. Attaches whose caller needs the outcome at once
// (AttachDetour, AttachComMethods) are never queued.
#pragma once
#include <windows.h>

class CHookSet {
 public:
  CHookSet();
  ~CHookSet();
  CHookSet(const CHookSet&) = delete;
  CHookSet& operator=(const CHookSet&) = delete;

  // Closes the set now (the destructor then does nothing): the first
  // engine error among the queued attaches, NO_ERROR when every one went in,
  // when none was queued, or when this set joined an outer one (which
  // commits them when it closes).
  LONG Close();

 private:
  bool m_owner = false;
};

// Told the outcome of one attach: NO_ERROR, or the engine's error for it
// (ERROR_INVALID_OPERATION: no transaction could begin, another was open).
typedef void (*HookOutcome)(void* context, LONG error);

// Attaches detour over *real (the target; the trampoline once attached, the
// target again after a failure). Inside an open set of this thread the
// attach is queued and TRUE is returned; otherwise it is made at once in a
// transaction of its own and TRUE means it committed. outcome (may be null)
// hears the result in both cases, when it is known.
BOOL AttachInSet(void** real, void* detour, HookOutcome outcome, void* context);
