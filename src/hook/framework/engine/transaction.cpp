// The transaction layer: queues attaches and detaches, then writes them all
// at commit while every other thread of the process is stopped.
#include <windows.h>

#include <cstring>

#include "hook/framework/engine/detour.h"
#include "hook/framework/engine/near_alloc.h"
#include "hook/framework/engine/patch_window.h"
#include "hook/framework/engine/relocate.h"
#include "hook/framework/engine/thread_freeze.h"

namespace {

// Layout of a trampoline slot: relocated entry, then the relay to the detour.
const size_t kRelayOffset = 192;         // jmp [rip+2]
const size_t kRelayAddressOffset = 200;  // dq detour (8-byte aligned)
const size_t kPatchBytes = 5;
const size_t kEntryBytesRead = 32;     // kept per record to tell whether the entry changed
const size_t kMaxPending = 64;
const size_t kMaxThreads = 64;
const DWORD kBeginWaitMs = 1000;  // how long a begin waits for another thread's transaction

static_assert(kRelocMaxCode <= kRelayOffset, "trampoline code overlaps the relay");
static_assert(kRelayAddressOffset + 8 <= kNearSlotSize, "relay does not fit the slot");

enum HookState { kHookIdle, kHookQueued, kHookActive };

// One patched (or once patched) target. Records are never freed, so their
// trampolines stay valid for threads that are still inside one.
struct tag_HookRecord {
  uint8_t* target;
  uint8_t* slot;
  void* detour;
  int state;
  tag_RelocatedEntry entry;
  tag_PatchWindow window;
  uint8_t source[kEntryBytesRead];  // the entry bytes the trampoline was built from
  tag_HookRecord* next;
};

struct tag_PendingOp {
  bool attach;
  void** pointer;
  tag_HookRecord* record;
};

// One page that a queued window or trampoline touches, with its own
// protection from just before the commit changed it.
struct tag_PageProtection {
  uint8_t* page;
  DWORD protect;
};
const uintptr_t kPageSize = 4096;

volatile LONG g_owner;  // thread id of the open transaction, 0 when none
LONG g_firstError;
tag_PendingOp g_pending[kMaxPending];
size_t g_pendingCount;
HANDLE g_threads[kMaxThreads];
size_t g_threadCount;
tag_HookRecord* g_records;  // touched only by the owner of a transaction
CThreadFreeze g_freeze;
tag_PageProtection g_pages[kMaxPending * 3];  // a window spans at most two pages, a slot one
size_t g_pageCount;
volatile LONG g_commits;

bool OwnsTransaction() { return g_owner == static_cast<LONG>(GetCurrentThreadId()); }

LONG Fail(LONG error) {
  if (g_firstError == NO_ERROR) g_firstError = error;
  return error;
}

// Set whenever a transaction closes: a begin that found one open waits for it.
HANDLE ClosedEvent() {
  static const HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return closed;
}

void CloseTransaction() {
  g_pendingCount = 0;
  g_threadCount = 0;
  g_firstError = NO_ERROR;
  InterlockedExchange(&g_owner, 0);
  if (HANDLE closed = ClosedEvent()) SetEvent(closed);
}

bool IsCode(const MEMORY_BASIC_INFORMATION& mbi) {
  const DWORD exec = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return mbi.State == MEM_COMMIT && (mbi.Protect & exec) && !(mbi.Protect & PAGE_GUARD);
}

// Copies up to `room` bytes of committed, executable code at target (the
// entry and the code after it, which is searched for branches back), across
// pages of different protection as long as the code goes on.
size_t ReadCodeBytes(const uint8_t* target, uint8_t* out, size_t room) {
  size_t n = 0;
  while (n < room) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(target + n, &mbi, sizeof(mbi)) || !IsCode(mbi)) break;
    const uintptr_t end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    size_t take = end - reinterpret_cast<uintptr_t>(target + n);
    if (take > room - n) take = room - n;
    memcpy(out + n, target + n, take);
    n += take;
  }
  return n;
}

// Two changes in one transaction may not share bytes of their windows.
bool OverlapsQueued(const tag_HookRecord* r) {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    const tag_PatchWindow& w = g_pending[i].record->window;
    if (r->window.at < w.at + w.size && w.at < r->window.at + r->window.size) return true;
  }
  return false;
}

// An idle record of the same target whose original bytes are unchanged: its
// trampoline can be used again as it is.
tag_HookRecord* FindIdleRecord(uint8_t* target) {
  for (tag_HookRecord* r = g_records; r; r = r->next) {
    if (r->target == target && r->state == kHookIdle &&
        memcmp(r->window.at, r->window.original, r->window.size) == 0 &&
        memcmp(r->target, r->source, r->entry.copied) == 0) {
      return r;
    }
  }
  return nullptr;
}

tag_HookRecord* FindActiveRecord(void* trampoline, void* detour) {
  for (tag_HookRecord* r = g_records; r; r = r->next) {
    if (r->slot == trampoline && r->detour == detour && r->state == kHookActive) return r;
  }
  return nullptr;
}

// Builds the trampoline's code and the patch plan for a new record; the
// commit writes them. The ntdll stubs the freeze's reader runs while every
// other thread is stopped are never patched.
LONG PrepareRecord(tag_HookRecord* r) {
  uint8_t bytes[kRelocScanBytes];
  if (IsFreezeCode(r->target, kPatchBytes)) return ERROR_INVALID_BLOCK;
  const size_t avail = ReadCodeBytes(r->target, bytes, sizeof(bytes));
  if (avail == 0) return ERROR_INVALID_BLOCK;
  if (RelocateEntry(bytes, avail, reinterpret_cast<uint64_t>(r->target), reinterpret_cast<uint64_t>(r->slot),
                    kPatchBytes, &r->entry) != kRelocOk) {
    return ERROR_INVALID_BLOCK;
  }
  if (!PlanPatchWindow(r->target, r->slot + kRelayOffset, &r->window)) return ERROR_INVALID_BLOCK;
  memcpy(r->source, bytes, avail < kEntryBytesRead ? avail : kEntryBytesRead);
  return NO_ERROR;
}

LONG NewRecord(uint8_t* target, tag_HookRecord** out) {
  tag_HookRecord* r = static_cast<tag_HookRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*r)));
  if (!r) return ERROR_NOT_ENOUGH_MEMORY;
  r->target = target;
  r->slot = AllocNearSlot(target);
  if (!r->slot) {
    HeapFree(GetProcessHeap(), 0, r);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const LONG error = PrepareRecord(r);
  if (error != NO_ERROR) {
    FreeNearSlot(r->slot);
    HeapFree(GetProcessHeap(), 0, r);
    return error;
  }
  *out = r;
  return NO_ERROR;
}

// The trampoline of an attach: the relocated entry, the relay and its detour
// address (one aligned 8-byte store). Written while every other thread is
// stopped; a reused trampoline gets the same code again, only the detour
// may change.
void WriteTrampoline(tag_HookRecord* r) {
  static const uint8_t kRelay[8] = {0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};
  memcpy(r->slot, r->entry.code, r->entry.codeLength);
  memcpy(r->slot + kRelayOffset, kRelay, sizeof(kRelay));
  __atomic_store_n(reinterpret_cast<void**>(r->slot + kRelayAddressOffset), r->detour, __ATOMIC_SEQ_CST);
  FlushInstructionCache(GetCurrentProcess(), r->slot, kNearSlotSize);
}

// The trampolines of the queued attaches, then their call-through pointers:
// each leads to its trampoline before any thread can reach a detour through
// the new jumps.
void WriteTrampolines() {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    if (g_pending[i].attach) WriteTrampoline(g_pending[i].record);
  }
  for (size_t i = 0; i < g_pendingCount; ++i) {
    if (g_pending[i].attach) *g_pending[i].pointer = g_pending[i].record->slot;
  }
}

void LinkRecord(tag_HookRecord* r) {
  r->next = g_records;
  g_records = r;
}

bool KnownPage(uintptr_t page) {
  for (size_t k = 0; k < g_pageCount; ++k) {
    if (g_pages[k].page == reinterpret_cast<uint8_t*>(page)) return true;
  }
  return false;
}

LONG AddPages(const uint8_t* at, size_t size) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(kPageSize - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(at) + size - 1) & ~(kPageSize - 1);
  for (uintptr_t page = first; page <= last; page += kPageSize) {
    if (KnownPage(page)) continue;
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(reinterpret_cast<void*>(page), &mbi, sizeof(mbi)) || mbi.State != MEM_COMMIT) {
      return ERROR_ACCESS_DENIED;
    }
    g_pages[g_pageCount++] = {reinterpret_cast<uint8_t*>(page), mbi.Protect};
  }
  return NO_ERROR;
}

// The pages the queued windows and trampolines touch, each once.
LONG CollectPages() {
  g_pageCount = 0;
  LONG error = NO_ERROR;
  for (size_t i = 0; i < g_pendingCount && error == NO_ERROR; ++i) {
    const tag_PendingOp& op = g_pending[i];
    error = AddPages(op.record->window.at, op.record->window.size);
    if (error == NO_ERROR && op.attach) error = AddPages(op.record->slot, kNearSlotSize);
  }
  return error;
}

// One page at a time (over two pages VirtualProtect reports only the first
// one's old protection), each page's own protection kept as it was just
// before. Only while every other thread is stopped: no thread ever runs
// while these pages are writable and executable.
LONG UnprotectPages(size_t* done) {
  for (*done = 0; *done < g_pageCount; ++*done) {
    if (!VirtualProtect(g_pages[*done].page, kPageSize, PAGE_EXECUTE_READWRITE, &g_pages[*done].protect)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  return NO_ERROR;
}

bool IsOurs(DWORD protect) { return protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY; }

// Each page back to its own protection, once, before any thread runs again.
// A page whose protection someone else changed meanwhile keeps theirs.
// False when a page could not be given back its protection.
bool ReprotectPages(size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    DWORD found;
    if (!VirtualProtect(g_pages[i].page, kPageSize, g_pages[i].protect, &found)) {
      ok = false;
    } else if (!IsOurs(found)) {
      VirtualProtect(g_pages[i].page, kPageSize, found, &found);
    }
  }
  for (size_t i = 0; i < g_pendingCount; ++i) {
    const tag_PatchWindow& w = g_pending[i].record->window;
    FlushInstructionCache(GetCurrentProcess(), w.at, w.size);
  }
  return ok;
}

// Every queued window still holds what the change expects to replace.
bool WindowsUnchanged() {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    const tag_PatchWindow& w = g_pending[i].record->window;
    const uint8_t* expected = g_pending[i].attach ? w.original : w.patched;
    if (memcmp(w.at, expected, w.size) != 0) return false;
  }
  return true;
}

bool SwapOp(const tag_PendingOp& op, bool forward) {
  const tag_PatchWindow& w = op.record->window;
  const uint8_t* before = op.attach ? w.original : w.patched;
  const uint8_t* after = op.attach ? w.patched : w.original;
  return forward ? SwapPatchWindow(w, before, after) : SwapPatchWindow(w, after, before);
}

// All or nothing: a window that someone else changed since it was checked
// fails the commit, and the windows written before it are put back.
LONG WritePatches() {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    if (SwapOp(g_pending[i], true)) continue;
    while (i-- > 0) SwapOp(g_pending[i], false);
    return ERROR_INVALID_BLOCK;
  }
  return NO_ERROR;
}

const uintptr_t kCannotMove = 0;

// Where a thread stopped at rip goes on once op is written: the same
// instruction in the trampoline (attach) or back in the target (detach);
// rip itself when op does not concern it; kCannotMove when it stopped inside
// the replaced bytes but not at an instruction the trampoline has.
uintptr_t MovedRip(const tag_PendingOp& op, uintptr_t rip) {
  const tag_HookRecord* r = op.record;
  const uintptr_t target = reinterpret_cast<uintptr_t>(r->target);
  const uintptr_t slot = reinterpret_cast<uintptr_t>(r->slot);
  if (op.attach) {
    if (rip <= target || rip >= target + r->entry.copied) return rip;
    for (size_t i = 1; i < r->entry.count; ++i) {
      if (rip == target + r->entry.srcOffset[i]) return slot + r->entry.dstOffset[i];
    }
    return kCannotMove;
  }
  // A thread inside the trampoline may also stay there: it is never freed
  // and leads back to the target. Instruction starts go back for neatness.
  if (rip <= slot || rip >= slot + r->entry.codeLength) return rip;
  for (size_t i = 1; i < r->entry.count; ++i) {
    if (rip == slot + r->entry.dstOffset[i]) return target + r->entry.srcOffset[i];
  }
  return rip;
}

// Moves every frozen thread that stopped in the bytes being replaced. A
// thread that cannot be moved fails the commit and the moves made so far
// are undone.
LONG MoveThreads() {
  for (size_t t = 0; t < g_freeze.Count(); ++t) {
    uintptr_t rip = g_freeze.Thread(t).stoppedAt;
    for (size_t i = 0; i < g_pendingCount && rip != kCannotMove; ++i) rip = MovedRip(g_pending[i], rip);
    if (rip == g_freeze.Thread(t).stoppedAt) continue;
    if (rip == kCannotMove || !g_freeze.SetRip(t, rip)) {
      g_freeze.RestoreRips();
      return ERROR_INVALID_BLOCK;
    }
  }
  return NO_ERROR;
}

// The outcome of a commit that wrote everything.
void PublishResults() {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    tag_PendingOp& op = g_pending[i];
    op.record->state = op.attach ? kHookActive : kHookIdle;
    if (!op.attach) *op.pointer = op.record->target;
  }
}

// The outcome of a commit or transaction that changed nothing.
void DropPending() {
  for (size_t i = 0; i < g_pendingCount; ++i) {
    tag_PendingOp& op = g_pending[i];
    op.record->state = op.attach ? kHookIdle : kHookActive;
    if (op.attach) *op.pointer = op.record->target;
  }
}

}  // namespace

LONG DetourTransactionBegin() {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  if (g_owner == self) return ERROR_INVALID_OPERATION;
  const HANDLE closed = ClosedEvent();
  const DWORD start = GetTickCount();
  while (InterlockedCompareExchange(&g_owner, self, 0) != 0) {
    const DWORD waited = GetTickCount() - start;
    if (!closed || waited >= kBeginWaitMs) return ERROR_INVALID_OPERATION;
    WaitForSingleObject(closed, kBeginWaitMs - waited);
  }
  g_pendingCount = 0;
  g_threadCount = 0;
  g_firstError = NO_ERROR;
  return NO_ERROR;
}

LONG DetourUpdateThread(HANDLE thread) {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (!thread) return Fail(ERROR_INVALID_HANDLE);
  const DWORD id = GetThreadId(thread);
  if (id == 0 || GetProcessIdOfThread(thread) != GetCurrentProcessId()) return Fail(ERROR_INVALID_HANDLE);
  if (id == GetCurrentThreadId()) return NO_ERROR;
  for (size_t i = 0; i < g_threadCount; ++i) {
    if (GetThreadId(g_threads[i]) == id) return NO_ERROR;
  }
  if (g_threadCount == kMaxThreads) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  g_threads[g_threadCount++] = thread;
  return NO_ERROR;
}

LONG DetourAttach(void** pointer, void* detour) {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (!pointer || !*pointer || !detour) return Fail(ERROR_INVALID_HANDLE);
  if (g_pendingCount == kMaxPending) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  uint8_t* target = static_cast<uint8_t*>(*pointer);
  tag_HookRecord* record = FindIdleRecord(target);
  if (!record) {
    const LONG error = NewRecord(target, &record);
    if (error != NO_ERROR) return Fail(error);
    LinkRecord(record);
  }
  if (OverlapsQueued(record)) return Fail(ERROR_INVALID_OPERATION);
  record->state = kHookQueued;
  record->detour = detour;
  g_pending[g_pendingCount++] = {true, pointer, record};
  return NO_ERROR;
}

LONG DetourDetach(void** pointer, void* detour) {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (!pointer || !*pointer || !detour) return Fail(ERROR_INVALID_HANDLE);
  if (g_pendingCount == kMaxPending) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  tag_HookRecord* record = FindActiveRecord(*pointer, detour);
  if (!record) return Fail(ERROR_INVALID_BLOCK);
  if (OverlapsQueued(record)) return Fail(ERROR_INVALID_OPERATION);
  record->state = kHookQueued;
  g_pending[g_pendingCount++] = {false, pointer, record};
  return NO_ERROR;
}

LONG DetourTransactionAbort() {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  DropPending();
  CloseTransaction();
  return NO_ERROR;
}

// Everything a commit changes, made while every other thread is stopped:
// page protection, trampolines, call-through pointers, patches, moved
// threads, and the protection given back. On failure nothing stays changed.
LONG WriteWhileFrozen() {
  size_t unprotected = 0;
  LONG error = UnprotectPages(&unprotected);
  if (error == NO_ERROR) {
    WriteTrampolines();
    error = WritePatches();
  }
  if (error == NO_ERROR) {
    error = MoveThreads();
    if (error != NO_ERROR) {
      for (size_t i = g_pendingCount; i-- > 0;) SwapOp(g_pending[i], false);
    }
  }
  if (ReprotectPages(unprotected) || error != NO_ERROR) return error;
  // A page left writable: take the patches out again and fail.
  for (size_t i = 0; i < g_pageCount; ++i) {
    DWORD ignored;
    VirtualProtect(g_pages[i].page, kPageSize, PAGE_EXECUTE_READWRITE, &ignored);
  }
  for (size_t i = g_pendingCount; i-- > 0;) SwapOp(g_pending[i], false);
  g_freeze.RestoreRips();
  ReprotectPages(g_pageCount);
  return ERROR_ACCESS_DENIED;
}

LONG DetourTransactionCommit() {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  LONG error = g_firstError;
  if (error == NO_ERROR && !WindowsUnchanged()) error = ERROR_INVALID_BLOCK;
  if (error == NO_ERROR) error = CollectPages();
  if (error == NO_ERROR) {
    InterlockedIncrement(&g_commits);
    error = g_freeze.Freeze(g_threads, g_threadCount);
  }
  if (error == NO_ERROR) {
    error = WriteWhileFrozen();
    g_freeze.Thaw();
  }
  if (error == NO_ERROR) {
    PublishResults();
  } else {
    DropPending();
  }
  CloseTransaction();
  return error;
}

LONG DetourCheckAttach(void* target) {
  if (!target) return ERROR_INVALID_HANDLE;
  uint8_t* at = static_cast<uint8_t*>(target);
  if (IsFreezeCode(at, kPatchBytes)) return ERROR_INVALID_BLOCK;
  uint8_t bytes[kRelocScanBytes];
  const size_t avail = ReadCodeBytes(at, bytes, sizeof(bytes));
  if (avail == 0) return ERROR_INVALID_BLOCK;
  // Relocated for a trampoline at the target itself, every operand is in
  // reach; the real trampoline lies within reach of the target, and where it
  // does not, the attach itself says so.
  tag_RelocatedEntry entry;
  if (RelocateEntry(bytes, avail, reinterpret_cast<uint64_t>(at), reinterpret_cast<uint64_t>(at), kPatchBytes,
                    &entry) != kRelocOk) {
    return ERROR_INVALID_BLOCK;
  }
  tag_PatchWindow window;
  return PlanPatchWindow(at, at, &window) ? NO_ERROR : ERROR_INVALID_BLOCK;
}

LONG DetourCommitCount() { return g_commits; }
