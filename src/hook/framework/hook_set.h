// One commit per hook set. Each commit stops every thread of the host, so
// the hooks that belong together (a host's hook set, a hook group's table,
// the DLP rows) go in with one commit:
//
//   {
//     CHookSet set;                 // opens the set on this thread
//     AttachHookEntry(&entry);      // queued (AttachHookEntry and the
//     AttachHookEntry(&other);      // loader hook queue)
//   }                               // closes it: the queued hooks go in
//
// When the set closes, every queued hook whose target the engine can patch
// (DetourCheckAttach) is attached in one transaction. When that commit
// fails for a reason of one hook (an attach the engine refused, a window
// that changed, a page it could not unprotect), each of them is attached in
// a transaction of its own, so that one hook that cannot go in keeps no
// other out: the hooks installed are those that one transaction per hook
// would install. A reason that concerns no single hook (IsPassingHookError:
// a stop that could not be confirmed in time, another commit that stayed
// open, no memory) fails every hook of the set alike, without one commit
// per hook, and so does the first such reason met by the one-by-one
// commits: a set costs one commit's time bound, whatever its size. A hook
// that the check refuses is not tried (its attach would fail the same way).
//
// Hooks that failed for such a passing reason are tried again later from
// the module's own thread, as one commit for what is left of the set, after
// 0.1 s, 0.5 s, 2 s, 10 s and then every 60 s, until they are in (or fail
// for a lasting reason); their outcome is told again when that commit ends.
// The thread ends when nothing waits, and at once when the module is
// unloaded (StopHookRetry); it only waits between tries, so it never keeps
// the process from ending.
//
// Only the thread that opened a set queues; a set opened inside another on
// the same thread joins the outer one, and one opened on another thread
// meanwhile queues nothing. Attaches whose caller needs the outcome at once
// (AttachDetour, AttachHookEntries) are never queued.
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

  // After Close: some of the set's hooks failed for a passing reason and
  // wait for the retry.
  bool PendingRetry() const { return m_pendingRetry; }

 private:
  bool m_owner = false;
  bool m_pendingRetry = false;
};

// Whether a set's hook that failed with this error is tried again later
// (ERROR_TIMEOUT, ERROR_INVALID_OPERATION, ERROR_NOT_ENOUGH_MEMORY from the
// begin or the commit; not when the attach of that hook itself said so).
bool IsPassingHookError(LONG error);

// Told the outcome of one attach: NO_ERROR, or the engine's error for it
// (ERROR_INVALID_OPERATION: no transaction could begin, another stayed
// open). A queued hook whose error is passing is told again, from the retry
// thread, once its retry succeeds or fails for a lasting reason.
typedef void (*HookOutcome)(void* context, LONG error);

// Attaches detour over *real (the target; the trampoline once attached, the
// target again after a failure). Inside an open set of this thread the
// attach is queued and TRUE is returned; otherwise it is made at once in a
// transaction of its own (not retried) and TRUE means it committed. outcome
// (may be null) hears the result in both cases, when it is known.
BOOL AttachInSet(void** real, void* detour, HookOutcome outcome, void* context);

// Hooks of closed sets that wait for a retry (for tests and benchmarks).
LONG PendingRetryHooks();

// The module is going away: no retry is made or started any more.
void StopHookRetry();
