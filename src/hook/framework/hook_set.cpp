#include "hook/framework/hook_set.h"

#include "hook/framework/hook_transaction.h"

namespace {

struct tag_QueuedHook {
  void** real;
  void* target;  // *real when it was queued: what a retry attaches again
  void* detour;
  HookOutcome outcome;
  void* context;
};

const size_t kMaxQueued = 32;  // more than any hook set has; a full queue attaches at once
tag_QueuedHook g_queued[kMaxQueued];
size_t g_queuedCount;
volatile LONG g_setOwner;  // thread id of the open set, 0 when none
int g_setDepth;

bool OwnsSet() { return g_setOwner == static_cast<LONG>(GetCurrentThreadId()); }

// The hooks marked in `marked` in one transaction. *perHook tells whether
// the error came from one of the attaches (it then concerns that hook)
// rather than from the begin or the commit.
LONG AttachMarked(const tag_QueuedHook* hooks, size_t count, const bool* marked, bool* perHook) {
  *perHook = false;
  return InHookTransactionStatus([&] {
    for (size_t i = 0; i < count; ++i) {
      if (!marked[i]) continue;
      const LONG error = DetourAttach(hooks[i].real, hooks[i].detour);
      *perHook = error != NO_ERROR;
      if (*perHook) return error;
    }
    return static_cast<LONG>(NO_ERROR);
  });
}

LONG AttachOne(const tag_QueuedHook* hooks, size_t count, size_t which, bool* perHook) {
  bool marked[kMaxQueued] = {};
  marked[which] = true;
  return AttachMarked(hooks, count, marked, perHook);
}

// The hooks of a set, each with its result and whether that result is a
// passing one (a later commit may well succeed).
struct tag_SetResults {
  LONG error[kMaxQueued];
  bool passing[kMaxQueued];
};

// One commit for every hook the check lets through. When it fails for a
// reason of one hook, each goes in on its own, so that hook keeps no other
// out; a reason that concerns no single hook fails them all alike, and so
// does the first alone commit that meets one: a set costs one time bound,
// however many hooks it has.
void AttachQueued(const tag_QueuedHook* hooks, size_t count, tag_SetResults* out) {
  bool together[kMaxQueued];
  size_t candidates = 0;
  for (size_t i = 0; i < count; ++i) {
    out->error[i] = DetourCheckAttach(hooks[i].target);
    out->passing[i] = false;
    together[i] = out->error[i] == NO_ERROR;
    candidates += together[i];
  }
  bool perHook = true;
  // A single hook gets the one attempt it would have had on its own.
  if (candidates > 1) {
    const LONG shared = AttachMarked(hooks, count, together, &perHook);
    if (shared == NO_ERROR || (!perHook && IsPassingHookError(shared))) {
      for (size_t i = 0; i < count; ++i) {
        if (!together[i]) continue;
        out->error[i] = shared;
        out->passing[i] = shared != NO_ERROR;
      }
      return;
    }
  }
  LONG stop = NO_ERROR;  // a passing reason met alone: the hooks left get it too
  for (size_t i = 0; i < count; ++i) {
    if (!together[i]) continue;
    out->error[i] = stop != NO_ERROR ? stop : AttachOne(hooks, count, i, &perHook);
    out->passing[i] = stop != NO_ERROR || (!perHook && IsPassingHookError(out->error[i]));
    if (out->passing[i]) stop = out->error[i];
  }
}

// ---- the retry ---------------------------------------------------------------

// The hooks of one set that failed for a passing reason, tried again from
// the module's own thread with a growing pause, one commit each time.
struct tag_RetrySet {
  tag_QueuedHook hooks[kMaxQueued];
  size_t count;
  size_t step;  // pauses taken so far
  DWORD due;    // tick count of the next attempt
  tag_RetrySet* next;
};

const DWORD kRetryPauseMs[] = {100, 500, 2000, 10000, 60000};  // the last one repeats

SRWLOCK g_retryLock = SRWLOCK_INIT;
tag_RetrySet* g_retrySets;  // under g_retryLock
bool g_retryRunning;        // under g_retryLock: the retry thread runs
volatile LONG g_retryStopped;
volatile LONG g_retryPending;  // hooks waiting for a retry
HANDLE g_retryStop;            // manual-reset: the module is going away

DWORD PauseMs(size_t step) {
  const size_t last = sizeof(kRetryPauseMs) / sizeof(kRetryPauseMs[0]) - 1;
  return kRetryPauseMs[step < last ? step : last];
}

// The sets that are due, taken off the list; otherwise how long until the
// next one is (INFINITE when none waits: the thread then ends).
tag_RetrySet* TakeDue(DWORD* waitMs) {
  AcquireSRWLockExclusive(&g_retryLock);
  const DWORD now = GetTickCount();
  tag_RetrySet* due = nullptr;
  *waitMs = INFINITE;
  for (tag_RetrySet** link = &g_retrySets; *link;) {
    tag_RetrySet* set = *link;
    const LONG left = static_cast<LONG>(set->due - now);
    if (left <= 0) {
      *link = set->next;
      set->next = due;
      due = set;
      continue;
    }
    if (static_cast<DWORD>(left) < *waitMs) *waitMs = static_cast<DWORD>(left);
    link = &set->next;
  }
  if (!due && *waitMs == INFINITE) g_retryRunning = false;
  ReleaseSRWLockExclusive(&g_retryLock);
  return due;
}

void RunRetry(tag_RetrySet* set);

DWORD WINAPI RetryMain(void*) {
  for (;;) {
    DWORD waitMs;
    tag_RetrySet* due = TakeDue(&waitMs);
    if (!due && waitMs == INFINITE) return 0;
    if (!due) {
      if (WaitForSingleObject(g_retryStop, waitMs) != WAIT_TIMEOUT) return 0;
      continue;
    }
    while (due) {
      tag_RetrySet* next = due->next;
      if (g_retryStopped) {
        HeapFree(GetProcessHeap(), 0, due);
      } else {
        RunRetry(due);
      }
      due = next;
    }
    if (g_retryStopped) return 0;
  }
}

// Puts a set (back) on the list and makes sure the thread runs.
void ScheduleRetry(tag_RetrySet* set) {
  set->due = GetTickCount() + PauseMs(set->step);
  ++set->step;
  AcquireSRWLockExclusive(&g_retryLock);
  set->next = g_retrySets;
  g_retrySets = set;
  const bool start = !g_retryRunning && !g_retryStopped;
  if (start) g_retryRunning = true;
  ReleaseSRWLockExclusive(&g_retryLock);
  if (!start) return;
  HANDLE thread = StartModuleThread(RetryMain, nullptr);
  if (thread) {
    CloseHandle(thread);
    return;
  }
  AcquireSRWLockExclusive(&g_retryLock);
  g_retryRunning = false;  // the next set that fails tries again
  ReleaseSRWLockExclusive(&g_retryLock);
}

// The hooks of a set whose results were passing, for a retry: false when
// there were none (or no room).
bool QueueRetry(const tag_QueuedHook* hooks, size_t count, const tag_SetResults& results) {
  size_t passing = 0;
  for (size_t i = 0; i < count; ++i) passing += results.passing[i];
  if (passing == 0 || g_retryStopped) return false;
  if (!g_retryStop) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop && InterlockedCompareExchangePointer(&g_retryStop, stop, nullptr) != nullptr) CloseHandle(stop);
    if (!g_retryStop) return false;
  }
  tag_RetrySet* set = static_cast<tag_RetrySet*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(tag_RetrySet)));
  if (!set) return false;
  for (size_t i = 0; i < count; ++i) {
    if (results.passing[i]) set->hooks[set->count++] = hooks[i];
  }
  InterlockedExchangeAdd(&g_retryPending, static_cast<LONG>(set->count));
  ScheduleRetry(set);
  return true;
}

void RunRetry(tag_RetrySet* set) {
  for (size_t i = 0; i < set->count; ++i) *set->hooks[i].real = set->hooks[i].target;
  tag_SetResults results;
  AttachQueued(set->hooks, set->count, &results);
  size_t kept = 0;
  for (size_t i = 0; i < set->count; ++i) {
    if (results.passing[i]) {
      set->hooks[kept++] = set->hooks[i];
      continue;
    }
    if (set->hooks[i].outcome) set->hooks[i].outcome(set->hooks[i].context, results.error[i]);
    InterlockedDecrement(&g_retryPending);
  }
  set->count = kept;
  if (kept && !g_retryStopped) {
    ScheduleRetry(set);
    return;
  }
  InterlockedExchangeAdd(&g_retryPending, -static_cast<LONG>(kept));
  HeapFree(GetProcessHeap(), 0, set);
}

}  // namespace

bool IsPassingHookError(LONG error) {
  return error == ERROR_TIMEOUT || error == ERROR_INVALID_OPERATION || error == ERROR_NOT_ENOUGH_MEMORY;
}

CHookSet::CHookSet() {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  m_owner = OwnsSet() || InterlockedCompareExchange(&g_setOwner, self, 0) == 0;
  if (m_owner) ++g_setDepth;
}

CHookSet::~CHookSet() { Close(); }

LONG CHookSet::Close() {
  if (!m_owner) return NO_ERROR;
  m_owner = false;
  if (--g_setDepth > 0) return NO_ERROR;
  // Taken out of the queue first: whatever the outcomes attach goes in at once.
  tag_QueuedHook hooks[kMaxQueued];
  const size_t count = g_queuedCount;
  for (size_t i = 0; i < count; ++i) hooks[i] = g_queued[i];
  g_queuedCount = 0;
  InterlockedExchange(&g_setOwner, 0);
  if (count == 0) return NO_ERROR;
  tag_SetResults results;
  AttachQueued(hooks, count, &results);
  LONG first = NO_ERROR;
  for (size_t i = 0; i < count; ++i) {
    if (hooks[i].outcome) hooks[i].outcome(hooks[i].context, results.error[i]);
    if (first == NO_ERROR) first = results.error[i];
  }
  m_pendingRetry = QueueRetry(hooks, count, results);
  return first;
}

BOOL AttachInSet(void** real, void* detour, HookOutcome outcome, void* context) {
  if (OwnsSet() && g_queuedCount < kMaxQueued) {
    g_queued[g_queuedCount++] = {real, *real, detour, outcome, context};
    return TRUE;
  }
  const LONG error = InHookTransactionStatus([&] { return DetourAttach(real, detour); });
  if (outcome) outcome(context, error);
  return error == NO_ERROR;
}

LONG PendingRetryHooks() { return g_retryPending; }

void StopHookRetry() {
  InterlockedExchange(&g_retryStopped, 1);
  if (g_retryStop) SetEvent(g_retryStop);
}
