#include "hook/framework/engine/thread_freeze.h"

#include <tlhelp32.h>

#include <cstring>

namespace {

const ACCESS_MASK kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;
const size_t kSpareRoom = 64;  // threads that may start while the list is built
const size_t kMaxPasses = 4;   // passes over the thread list in one freeze
const LONG kStatusNoMoreEntries = static_cast<LONG>(0x8000001A);

typedef LONG(NTAPI* NtGetNextThreadFn)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                       ULONG flags, HANDLE* next);

// Windows Vista and later (and Wine) have it; older systems use a snapshot.
NtGetNextThreadFn NextThreadFn() {
  static NtGetNextThreadFn fn = reinterpret_cast<NtGetNextThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  return fn;
}

bool HasExited(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// The calling thread's last error as a failure code (never NO_ERROR).
LONG LastFailure() {
  const DWORD e = GetLastError();
  return e != NO_ERROR ? static_cast<LONG>(e) : ERROR_ACCESS_DENIED;
}

// Counts the other threads without keeping them (nothing is stopped yet).
size_t CountThreads() {
  size_t total = 0;
  if (NtGetNextThreadFn next = NextThreadFn()) {
    HANDLE prev = nullptr, h;
    while (next(GetCurrentProcess(), prev, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &h) == 0) {
      if (prev) CloseHandle(prev);
      prev = h;
      ++total;
    }
    if (prev) CloseHandle(prev);
    return total;
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 te;
  te.dwSize = sizeof(te);
  const DWORD pid = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == pid) ++total;
  }
  CloseHandle(snap);
  return total;
}

template <typename T>
T* HeapArray(size_t n) {
  return static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, n * sizeof(T)));
}

void HeapRelease(void* p) {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

// ---- the context reader ----------------------------------------------------

const size_t kMaxReaders = 4;     // readers that may be stuck in a read at once
const DWORD kReaderStartMs = 200;  // how long a new reader may take to start
const DWORD kReaderRecoverMs = 50;  // how long a stuck reader gets after the thaw
const int kStopAttempts = 4;       // freezes tried when stops cannot be confirmed
const DWORD kBackoffMs = 2;        // doubled after each of them

}  // namespace

// A thread that reads the contexts of one batch of suspended threads at a
// time. Its batch lives in its own arrays: a reader given up on may still
// finish a read later and writes only there.
struct tag_ContextReader {
  HANDLE thread;
  DWORD id;
  HANDLE request;  // auto-reset: a batch is posted
  HANDLE done;     // auto-reset: the batch is read (or given up)
  HANDLE ready;    // manual-reset: the thread runs its loop
  bool busy;       // posted and its end not seen yet
  volatile LONG progress;  // reads finished in this batch
  volatile LONG stop;      // read no further in this batch
  size_t capacity;
  size_t count;
  HANDLE* handles;
  uintptr_t* rips;
  DWORD* errors;  // NO_ERROR or why the read failed
};

namespace {

tag_ContextReader g_readers[kMaxReaders];

DWORD WINAPI ReaderMain(void* param) {
  tag_ContextReader* r = static_cast<tag_ContextReader*>(param);
  SetEvent(r->ready);
  for (;;) {
    if (WaitForSingleObject(r->request, INFINITE) != WAIT_OBJECT_0) return 0;
    for (size_t i = 0; i < r->count && !r->stop; ++i) {
      alignas(16) CONTEXT ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.ContextFlags = CONTEXT_CONTROL;
      if (GetThreadContext(r->handles[i], &ctx)) {
        r->rips[i] = static_cast<uintptr_t>(ctx.Rip);
        r->errors[i] = NO_ERROR;
      } else {
        r->errors[i] = static_cast<DWORD>(LastFailure());
      }
      InterlockedIncrement(&r->progress);
    }
    SetEvent(r->done);
  }
}

void ReleaseReader(tag_ContextReader* r) {
  const HANDLE handles[] = {r->thread, r->request, r->done, r->ready};
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
  HeapRelease(r->handles);
  HeapRelease(r->rips);
  HeapRelease(r->errors);
  memset(r, 0, sizeof(*r));
}

bool StartReader(tag_ContextReader* r) {
  r->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  r->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The reader runs this module's code for as long as the process lives: the
  // module must never unload under it.
  HMODULE self = nullptr;
  const bool pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                         reinterpret_cast<LPCWSTR>(&ReaderMain), &self) != FALSE;
  if (pinned && r->request && r->done && r->ready) {
    r->thread = CreateThread(nullptr, 64 * 1024, ReaderMain, r, STACK_SIZE_PARAM_IS_A_RESERVATION, &r->id);
  }
  if (r->thread) return true;
  ReleaseReader(r);
  return false;
}

// Room for a batch of `threads`; only for a reader that is not busy.
bool SizeReader(tag_ContextReader* r, size_t threads) {
  if (threads <= r->capacity) return true;
  HeapRelease(r->handles);
  HeapRelease(r->rips);
  HeapRelease(r->errors);
  r->handles = HeapArray<HANDLE>(threads);
  r->rips = HeapArray<uintptr_t>(threads);
  r->errors = HeapArray<DWORD>(threads);
  r->capacity = r->handles && r->rips && r->errors ? threads : 0;
  return r->capacity != 0;
}

// A reader that runs and is free, with room for a batch of `threads`; null
// when none could be had in time. Called only while nothing is stopped.
tag_ContextReader* AcquireReader(size_t threads) {
  tag_ContextReader* starting = nullptr;
  tag_ContextReader* empty = nullptr;
  for (tag_ContextReader& r : g_readers) {
    if (!r.thread) {
      if (!empty) empty = &r;
      continue;
    }
    if (WaitForSingleObject(r.thread, 0) == WAIT_OBJECT_0) {  // ended by someone else
      ReleaseReader(&r);
      if (!empty) empty = &r;
      continue;
    }
    if (r.busy && WaitForSingleObject(r.done, 0) == WAIT_OBJECT_0) r.busy = false;
    if (r.busy) continue;
    if (WaitForSingleObject(r.ready, 0) == WAIT_OBJECT_0) return SizeReader(&r, threads) ? &r : nullptr;
    starting = &r;
  }
  if (!starting && empty && StartReader(empty)) starting = empty;
  if (!starting || WaitForSingleObject(starting->ready, kReaderStartMs) != WAIT_OBJECT_0) return nullptr;
  return SizeReader(starting, threads) ? starting : nullptr;
}

bool IsActiveReader(const tag_ContextReader* r, DWORD id) { return r && r->id == id; }

}  // namespace

size_t ListOtherThreads(ThreadListSource source, HANDLE* handles, DWORD* ids, size_t max) {
  const DWORD self = GetCurrentThreadId();
  size_t n = 0;
  if (source == kThreadListNext) {
    NtGetNextThreadFn next = NextThreadFn();
    if (!next) return 0;
    HANDLE prev = nullptr, h;
    bool kept = false;
    while (next(GetCurrentProcess(), prev, kThreadAccess, 0, 0, &h) == 0) {
      if (prev && !kept) CloseHandle(prev);
      prev = h;
      const DWORD id = GetThreadId(h);
      kept = id != self && n < max;
      if (kept) {
        handles[n] = h;
        ids[n++] = id;
      }
    }
    if (prev && !kept) CloseHandle(prev);
    return n;
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 te;
  te.dwSize = sizeof(te);
  const DWORD pid = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok && n < max; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid || te.th32ThreadID == self) continue;
    if (HANDLE h = OpenThread(kThreadAccess, FALSE, te.th32ThreadID)) {
      handles[n] = h;
      ids[n++] = te.th32ThreadID;
    }
  }
  CloseHandle(snap);
  return n;
}

CThreadFreeze::~CThreadFreeze() {
  Thaw();
  HeapRelease(m_threads);
  HeapRelease(m_spare);
}

// Room for `threads` frozen threads and for the handles the passes open.
// Called only while nothing is stopped.
bool CThreadFreeze::Reserve(size_t threads) {
  if (threads <= m_capacity) return true;
  HeapRelease(m_threads);
  HeapRelease(m_spare);
  m_threads = HeapArray<tag_FrozenThread>(threads);
  m_spare = HeapArray<HANDLE>(threads * kMaxPasses);
  m_capacity = m_threads && m_spare ? threads : 0;
  return m_capacity != 0;
}

bool CThreadFreeze::Known(DWORD id) const {
  for (size_t i = 0; i < m_count; ++i) {
    if (m_threads[i].id == id) return true;
  }
  return false;
}

// Closing a handle can run a hooked CloseHandle or NtClose, whose detour may
// wait for a lock that a frozen thread holds: handles are closed after Thaw.
bool CThreadFreeze::CloseLater(HANDLE h) {
  if (m_spareCount == m_capacity * kMaxPasses) return false;
  m_spare[m_spareCount++] = h;
  return true;
}

// Suspends one thread; ReadContexts then waits until it has stopped. A
// thread that has exited is skipped. A handle of our own that is not kept is
// closed later.
LONG CThreadFreeze::FreezeOne(HANDLE thread, DWORD id, bool ownHandle) {
  LONG error = NO_ERROR;
  if (m_count == m_capacity) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } else if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
    m_threads[m_count++] = {thread, id, ownHandle, 0, 0};
    return NO_ERROR;
  } else {
    error = HasExited(thread) ? NO_ERROR : LastFailure();
  }
  if (ownHandle && !CloseLater(thread) && error == NO_ERROR) error = ERROR_NOT_ENOUGH_MEMORY;
  return error;
}

// Reads back the context of every thread suspended since the last call,
// which returns only once the thread has really stopped (a suspension takes
// effect asynchronously). Suspending all first lets them stop side by side.
// The reader makes the reads; a read that does not come back within
// kStopLimitMs of the one before fails the pass with ERROR_TIMEOUT. A thread
// that exited meanwhile is dropped from the list.
LONG CThreadFreeze::ReadContexts(size_t from) {
  const size_t n = m_count - from;
  if (n == 0) return NO_ERROR;
  tag_ContextReader* r = m_reader;
  if (!r || n > r->capacity) return ERROR_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < n; ++i) r->handles[i] = m_threads[from + i].handle;
  r->count = n;
  r->progress = 0;
  r->stop = 0;
  r->busy = true;
  SetEvent(r->request);
  LONG seen = 0;
  for (;;) {
    const DWORD wait = WaitForSingleObject(r->done, kStopLimitMs);
    if (wait == WAIT_OBJECT_0) break;
    const LONG now = r->progress;
    if (wait != WAIT_TIMEOUT || now == seen) {
      InterlockedExchange(&r->stop, 1);
      return ERROR_TIMEOUT;  // the reader stays busy until it is seen done
    }
    seen = now;
  }
  r->busy = false;
  LONG error = NO_ERROR;
  size_t kept = from;
  for (size_t i = 0; i < n; ++i) {
    tag_FrozenThread t = m_threads[from + i];
    if (r->errors[i] == NO_ERROR) {
      t.stoppedAt = t.rip = r->rips[i];
      m_threads[kept++] = t;
      continue;
    }
    // Not ours to resume any more: keep the list to what is suspended.
    ResumeThread(t.handle);
    if (error == NO_ERROR && !HasExited(t.handle)) error = static_cast<LONG>(r->errors[i]);
    if (t.ownHandle && !CloseLater(t.handle) && error == NO_ERROR) error = ERROR_NOT_ENOUGH_MEMORY;
  }
  m_count = kept;
  return error;
}

LONG CThreadFreeze::FreezeEnlisted(const HANDLE* enlisted, size_t enlistedCount) {
  const DWORD self = GetCurrentThreadId();
  const size_t from = m_count;
  for (size_t i = 0; i < enlistedCount; ++i) {
    const DWORD id = GetThreadId(enlisted[i]);
    if (id == self || Known(id)) continue;
    const LONG error = FreezeOne(enlisted[i], id, false);
    if (error != NO_ERROR) return error;
  }
  return ReadContexts(from);
}

// One pass over the process's threads with NtGetNextThread, stopping each
// one not stopped yet. Nothing here allocates or closes a handle.
LONG CThreadFreeze::FreezeOthers(bool* foundNew) {
  *foundNew = false;
  const size_t from = m_count;
  NtGetNextThreadFn next = NextThreadFn();
  const DWORD self = GetCurrentThreadId();
  HANDLE prev = nullptr, h;
  LONG status;
  while ((status = next(GetCurrentProcess(), prev, kThreadAccess, 0, 0, &h)) == 0) {
    prev = h;  // the walk goes on from it, so it stays open until Thaw
    const DWORD id = GetThreadId(h);
    LONG error = NO_ERROR;
    if (id == 0 || id == self || IsActiveReader(m_reader, id) || Known(id)) {
      if (!CloseLater(h)) error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      const size_t before = m_count;
      error = FreezeOne(h, id, true);
      *foundNew |= m_count != before;
    }
    if (error != NO_ERROR) return error;
  }
  // Any answer but "no more" means a thread could not be opened.
  if (status != kStatusNoMoreEntries) return ERROR_ACCESS_DENIED;
  return ReadContexts(from);
}

// Without NtGetNextThread: one snapshot, taken before anything is stopped
// (taking it allocates), then each listed thread is stopped.
LONG CThreadFreeze::FreezeListed(const HANDLE* enlisted, size_t enlistedCount) {
  HANDLE* handles = HeapArray<HANDLE>(m_capacity);
  DWORD* ids = HeapArray<DWORD>(m_capacity);
  LONG error = handles && ids ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
  const size_t n = error == NO_ERROR ? ListOtherThreads(kThreadListSnapshot, handles, ids, m_capacity) : 0;
  if (error == NO_ERROR) error = FreezeEnlisted(enlisted, enlistedCount);
  const size_t from = m_count;
  for (size_t i = 0; i < n; ++i) {
    if (error == NO_ERROR && !Known(ids[i]) && !IsActiveReader(m_reader, ids[i])) {
      error = FreezeOne(handles[i], ids[i], true);
    } else if (!CloseLater(handles[i]) && error == NO_ERROR) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (error == NO_ERROR) error = ReadContexts(from);
  // Freeing takes the heap's lock, which a frozen thread may hold.
  m_pendingFree[0] = handles;
  m_pendingFree[1] = ids;
  return error;
}

LONG CThreadFreeze::FreezeOnce(const HANDLE* enlisted, size_t enlistedCount) {
  if (!NextThreadFn()) return FreezeListed(enlisted, enlistedCount);
  LONG error = FreezeEnlisted(enlisted, enlistedCount);
  bool foundNew = true;
  for (size_t pass = 0; error == NO_ERROR && foundNew; ++pass) {
    error = pass < kMaxPasses ? FreezeOthers(&foundNew) : ERROR_NOT_ENOUGH_MEMORY;
  }
  return error;
}

LONG CThreadFreeze::Freeze(const HANDLE* enlisted, size_t enlistedCount) {
  Thaw();
  LONG error = NO_ERROR;
  // A thread that is just starting or exiting can fail a pass; the next
  // attempt finds it settled. One being created keeps failing while its
  // creator is stopped: give the creator a moment between attempts.
  int grown = 0;
  for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
    if (error == ERROR_TIMEOUT) Sleep(kBackoffMs << attempt);
    if (!Reserve((CountThreads() + enlistedCount + kSpareRoom) << grown)) return ERROR_NOT_ENOUGH_MEMORY;
    m_reader = AcquireReader(m_capacity);
    error = m_reader ? FreezeOnce(enlisted, enlistedCount) : ERROR_TIMEOUT;
    if (error == NO_ERROR) return NO_ERROR;
    Thaw();
    if (error != ERROR_TIMEOUT) ++grown;
  }
  return error;
}

bool CThreadFreeze::SetRip(size_t i, uintptr_t rip) {
  tag_FrozenThread& t = m_threads[i];
  alignas(16) CONTEXT ctx;
  memset(&ctx, 0, sizeof(ctx));
  ctx.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(t.handle, &ctx)) return false;
  ctx.Rip = rip;
  if (!SetThreadContext(t.handle, &ctx)) return false;
  t.rip = rip;
  return true;
}

void CThreadFreeze::RestoreRips() {
  for (size_t i = 0; i < m_count; ++i) {
    if (m_threads[i].rip != m_threads[i].stoppedAt) SetRip(i, m_threads[i].stoppedAt);
  }
}

void CThreadFreeze::Thaw() {
  for (size_t i = 0; i < m_count; ++i) ResumeThread(m_threads[i].handle);
  // A reader stuck in a read mostly gets its answer once the thread's
  // creator runs again. One still stuck after kReaderRecoverMs stays busy
  // and is not used until it is seen done; its batch is stopped, so at most the read in
  // progress meets a handle closed below, and then only fails.
  if (m_reader && m_reader->busy && WaitForSingleObject(m_reader->done, kReaderRecoverMs) == WAIT_OBJECT_0) {
    m_reader->busy = false;
  }
  m_reader = nullptr;
  // Every thread runs again: now handles may be closed and memory freed.
  for (size_t i = 0; i < m_count; ++i) {
    if (m_threads[i].ownHandle) CloseHandle(m_threads[i].handle);
  }
  for (size_t i = 0; i < m_spareCount; ++i) CloseHandle(m_spare[i]);
  m_count = 0;
  m_spareCount = 0;
  for (void*& p : m_pendingFree) {
    HeapRelease(p);
    p = nullptr;
  }
}
