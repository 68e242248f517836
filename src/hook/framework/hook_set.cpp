#include "hook/framework/hook_set.h"

#include "hook/framework/hook_transaction.h"

namespace {

struct tag_QueuedHook {
  void** real;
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

LONG AttachAlone(void** real, void* detour) {
  return InHookTransactionStatus([&] { return DetourAttach(real, detour); });
}

// The hooks marked in `together` in one transaction.
LONG AttachTogether(const tag_QueuedHook* hooks, size_t count, const bool* together) {
  return InHookTransactionStatus([&] {
    LONG error = NO_ERROR;
    for (size_t i = 0; i < count && error == NO_ERROR; ++i) {
      if (together[i]) error = DetourAttach(hooks[i].real, hooks[i].detour);
    }
    return error;
  });
}

// The first error among the attaches, NO_ERROR when all went in.
LONG AttachQueued(const tag_QueuedHook* hooks, size_t count) {
  LONG results[kMaxQueued];
  bool together[kMaxQueued];
  size_t candidates = 0;
  for (size_t i = 0; i < count; ++i) {
    results[i] = DetourCheckAttach(*hooks[i].real);
    together[i] = results[i] == NO_ERROR;
    candidates += together[i];
  }
  // A single hook gets the one attempt it would have had on its own.
  const LONG shared = candidates > 1 ? AttachTogether(hooks, count, together) : ERROR_INVALID_OPERATION;
  for (size_t i = 0; i < count; ++i) {
    if (together[i]) results[i] = shared == NO_ERROR ? NO_ERROR : AttachAlone(hooks[i].real, hooks[i].detour);
  }
  LONG first = NO_ERROR;
  for (size_t i = 0; i < count; ++i) {
    if (hooks[i].outcome) hooks[i].outcome(hooks[i].context, results[i]);
    if (first == NO_ERROR) first = results[i];
  }
  return first;
}

}  // namespace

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
  return count ? AttachQueued(hooks, count) : NO_ERROR;
}

BOOL AttachInSet(void** real, void* detour, HookOutcome outcome, void* context) {
  if (OwnsSet() && g_queuedCount < kMaxQueued) {
    g_queued[g_queuedCount++] = {real, detour, outcome, context};
    return TRUE;
  }
  const LONG error = AttachAlone(real, detour);
  if (outcome) outcome(context, error);
  return error == NO_ERROR;
}
