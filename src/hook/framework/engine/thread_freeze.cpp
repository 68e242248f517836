#include "hook/framework/engine/thread_freeze.h"

#include <tlhelp32.h>

#include <cstring>

#include "base/thread_block.h"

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
const DWORD kBackoffMs = 2;        // before the second attempt; doubled before each further one
const size_t kStubBytes = 32;      // the longest system-call stub of ntdll

typedef LONG(NTAPI* NtWaitForSingleObjectFn)(HANDLE, BOOLEAN, PLARGE_INTEGER);
typedef LONG(NTAPI* NtSetEventFn)(HANDLE, PLONG);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(LONG);

// The reader runs nothing but this module and these ntdll stubs, which the
// engine refuses to patch (IsFreezeCode): it may be anywhere in them while
// a commit writes, without ever being inside bytes that change.
struct tag_ReaderCalls {
  NtWaitForSingleObjectFn wait;
  NtSetEventFn set;
  ContextReadFn read;
  RtlNtStatusToDosErrorFn toError;  // the freezing thread's, not the reader's
};

tag_ReaderCalls ResolveReaderCalls() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(ntdll, name)); };
  tag_ReaderCalls c;
  c.wait = reinterpret_cast<NtWaitForSingleObjectFn>(find("NtWaitForSingleObject"));
  c.set = reinterpret_cast<NtSetEventFn>(find("NtSetEvent"));
  c.read = reinterpret_cast<ContextReadFn>(find("NtGetContextThread"));
  c.toError = reinterpret_cast<RtlNtStatusToDosErrorFn>(find("RtlNtStatusToDosError"));
  return c;
}

const tag_ReaderCalls& ReaderCalls() {
  static const tag_ReaderCalls calls = ResolveReaderCalls();
  return calls;
}

ContextReadFn g_contextReadForTest;
volatile LONG g_readersStarted;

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
  DWORD stuckOn;           // the thread whose read did not come back in time
  size_t capacity;
  size_t count;
  HANDLE* handles;
  DWORD* ids;
  uintptr_t* rips;
  LONG* statuses;  // 0 or why the read failed
};

namespace {

tag_ContextReader g_readers[kMaxReaders];

DWORD WINAPI ReaderMain(void* param) {
  threadblock::ReleaseUnusedStack();
  tag_ContextReader* r = static_cast<tag_ContextReader*>(param);
  const tag_ReaderCalls& calls = ReaderCalls();
  calls.set(r->ready, nullptr);
  for (;;) {
    if (calls.wait(r->request, FALSE, nullptr) != 0) return 0;
    const ContextReadFn read = g_contextReadForTest ? g_contextReadForTest : calls.read;
    for (size_t i = 0; i < r->count && !r->stop; ++i) {
      alignas(16) CONTEXT ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.ContextFlags = CONTEXT_CONTROL;
      r->statuses[i] = read(r->handles[i], &ctx);
      r->rips[i] = static_cast<uintptr_t>(ctx.Rip);
      __atomic_add_fetch(&r->progress, 1, __ATOMIC_SEQ_CST);
    }
    calls.set(r->done, nullptr);
  }
}

void ReleaseBatch(tag_ContextReader* r) {
  HeapRelease(r->handles);
  HeapRelease(r->ids);
  HeapRelease(r->rips);
  HeapRelease(r->statuses);
}

void ReleaseReader(tag_ContextReader* r) {
  const HANDLE handles[] = {r->thread, r->request, r->done, r->ready};
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
  ReleaseBatch(r);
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
  const tag_ReaderCalls& calls = ReaderCalls();
  if (pinned && r->request && r->done && r->ready && calls.wait && calls.set && calls.read && calls.toError) {
    r->thread = CreateThread(nullptr, 64 * 1024, ReaderMain, r, STACK_SIZE_PARAM_IS_A_RESERVATION, &r->id);
  }
  if (r->thread) {
    InterlockedIncrement(&g_readersStarted);
    return true;
  }
  ReleaseReader(r);
  return false;
}

// Room for a batch of `threads`; only for a reader that is not busy.
bool SizeReader(tag_ContextReader* r, size_t threads) {
  if (threads <= r->capacity) return true;
  ReleaseBatch(r);
  r->handles = HeapArray<HANDLE>(threads);
  r->ids = HeapArray<DWORD>(threads);
  r->rips = HeapArray<uintptr_t>(threads);
  r->statuses = HeapArray<LONG>(threads);
  r->capacity = r->handles && r->ids && r->rips && r->statuses ? threads : 0;
  return r->capacity != 0;
}

// Whether a reader has no batch in hand any more (forgetting what it was
// stuck on once it has finished).
bool SeenDone(tag_ContextReader* r) {
  if (r->busy && WaitForSingleObject(r->done, 0) == WAIT_OBJECT_0) {
    r->busy = false;
    r->stuckOn = 0;
  }
  return !r->busy;
}

// Whether a reader is still stuck on a thread that still exists: a freeze
// would meet that thread again and only tie up another reader on it.
bool MeetsStuckThread() {
  for (tag_ContextReader& r : g_readers) {
    if (!r.thread || SeenDone(&r) || !r.stuckOn) continue;
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, r.stuckOn);
    if (!h) continue;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    if (alive) return true;
  }
  return false;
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
    if (!SeenDone(&r)) continue;
    if (WaitForSingleObject(r.ready, 0) == WAIT_OBJECT_0) return SizeReader(&r, threads) ? &r : nullptr;
    starting = &r;
  }
  if (!starting && empty && StartReader(empty)) starting = empty;
  if (!starting || WaitForSingleObject(starting->ready, kReaderStartMs) != WAIT_OBJECT_0) return nullptr;
  return SizeReader(starting, threads) ? starting : nullptr;
}

bool IsActiveReader(const tag_ContextReader* r, DWORD id) { return r && r->id == id; }

}  // namespace

bool IsFreezeCode(const void* at, size_t size) {
  const tag_ReaderCalls& calls = ReaderCalls();
  const void* const stubs[] = {reinterpret_cast<void*>(calls.wait), reinterpret_cast<void*>(calls.set),
                               reinterpret_cast<void*>(calls.read)};
  const uintptr_t from = reinterpret_cast<uintptr_t>(at);
  for (const void* stub : stubs) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(stub);
    if (s && from < s + kStubBytes && s < from + size) return true;
  }
  return false;
}

void SetContextReadForTest(ContextReadFn read) { g_contextReadForTest = read; }

LONG ContextReadersStarted() { return g_readersStarted; }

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
  for (size_t i = 0; i < m_seenCount; ++i) CloseHandle(m_seen[i].handle);
  HeapRelease(m_threads);
  HeapRelease(m_spare);
  HeapRelease(m_seen);
}

// Room for `threads` frozen threads and for the handles the passes open.
// Called only while nothing is stopped.
bool CThreadFreeze::Reserve(size_t threads) {
  if (threads < m_seenCount) threads = m_seenCount;  // the kept threads always fit
  if (threads <= m_capacity) return true;
  tag_SeenThread* seen = HeapArray<tag_SeenThread>(threads);
  if (!seen) return false;
  if (m_seenCount) memcpy(seen, m_seen, m_seenCount * sizeof(*seen));
  HeapRelease(m_seen);
  m_seen = seen;
  HeapRelease(m_threads);
  HeapRelease(m_spare);
  m_threads = HeapArray<tag_FrozenThread>(threads);
  m_spare = HeapArray<HANDLE>(threads * kMaxPasses);
  m_capacity = m_threads && m_spare ? threads : 0;
  return m_capacity != 0;
}

bool CThreadFreeze::Seen(DWORD id) const {
  for (size_t i = 0; i < m_seenCount; ++i) {
    if (m_seen[i].id == id) return true;
  }
  return false;
}

// Stops the threads that earlier walks found, through the handles kept from
// them; one that has ended is marked to be let go at the thaw.
LONG CThreadFreeze::FreezeSeen() {
  const DWORD self = GetCurrentThreadId();
  for (size_t i = 0; i < m_seenCount; ++i) {
    tag_SeenThread& t = m_seen[i];
    if (t.gone || t.id == self || IsActiveReader(m_reader, t.id) || Known(t.id)) continue;
    const size_t before = m_count;
    const LONG error = FreezeOne(t.handle, t.id, false);
    if (error != NO_ERROR) return error;
    t.gone = m_count == before;
  }
  return NO_ERROR;
}

// Where a walk may go on from: the last thread seen that cannot have ended
// meanwhile (the caller, the reader, or one stopped now); null to walk all.
HANDLE CThreadFreeze::WalkStart() const {
  const DWORD self = GetCurrentThreadId();
  for (size_t i = m_seenCount; i-- > 0;) {
    const tag_SeenThread& t = m_seen[i];
    if (!t.gone && (t.id == self || IsActiveReader(m_reader, t.id) || Known(t.id))) return t.handle;
  }
  return nullptr;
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
  for (size_t i = 0; i < n; ++i) {
    r->handles[i] = m_threads[from + i].handle;
    r->ids[i] = m_threads[from + i].id;
  }
  r->count = n;
  r->progress = 0;
  r->stop = 0;
  r->stuckOn = 0;
  r->busy = true;
  SetEvent(r->request);
  LONG seen = 0;
  for (;;) {
    const DWORD wait = WaitForSingleObject(r->done, kStopLimitMs);
    if (wait == WAIT_OBJECT_0) break;
    const LONG now = r->progress;
    if (wait != WAIT_TIMEOUT || now == seen) {
      InterlockedExchange(&r->stop, 1);
      // Reads go in order: the one in progress is the stuck thread's.
      r->stuckOn = r->ids[static_cast<size_t>(now) < n ? now : n - 1];
      return ERROR_TIMEOUT;  // the reader stays busy until it is seen done
    }
    seen = now;
  }
  r->busy = false;
  LONG error = NO_ERROR;
  size_t kept = from;
  for (size_t i = 0; i < n; ++i) {
    tag_FrozenThread t = m_threads[from + i];
    if (r->statuses[i] == 0) {
      t.stoppedAt = t.rip = r->rips[i];
      m_threads[kept++] = t;
      continue;
    }
    // Not ours to resume any more: keep the list to what is suspended.
    ResumeThread(t.handle);
    if (error == NO_ERROR && !HasExited(t.handle)) {
      const LONG e = static_cast<LONG>(ReaderCalls().toError(r->statuses[i]));
      error = e != NO_ERROR ? e : ERROR_ACCESS_DENIED;
    }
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
// one not stopped yet. The threads of earlier walks are stopped through the
// handles kept from them, and the walk goes on from the last of them, since
// a new thread is always put at the end of the list (on Windows and under
// Wine); each thread it finds is kept for the next freeze. So a freeze costs
// little more than stopping and reading the threads. Nothing here allocates
// or closes a handle.
LONG CThreadFreeze::FreezeOthers(bool first, bool* foundNew) {
  *foundNew = false;
  const size_t from = m_count;
  LONG error = first ? FreezeSeen() : NO_ERROR;
  if (error != NO_ERROR) return error;
  NtGetNextThreadFn next = NextThreadFn();
  const DWORD self = GetCurrentThreadId();
  HANDLE prev = WalkStart(), h;
  LONG status;
  while ((status = next(GetCurrentProcess(), prev, kThreadAccess, 0, 0, &h)) == 0) {
    prev = h;  // the walk goes on from it, so it stays open until Thaw
    const DWORD id = GetThreadId(h);
    if (id == 0 || Seen(id)) {
      error = CloseLater(h) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
    } else if (m_seenCount >= m_capacity) {
      CloseLater(h);
      error = ERROR_NOT_ENOUGH_MEMORY;  // the next attempt has more room
    } else {
      // Kept even when stopped already (an enlisted thread): a later walk
      // starts past the threads kept and would not meet it again.
      tag_SeenThread& t = m_seen[m_seenCount++];
      t = {h, id, false};
      if (id != self && !IsActiveReader(m_reader, id) && !Known(id)) {
        const size_t before = m_count;
        error = FreezeOne(h, id, false);
        t.gone = m_count == before;
        *foundNew |= !t.gone;
      }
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
    error = pass < kMaxPasses ? FreezeOthers(pass == 0, &foundNew) : ERROR_NOT_ENOUGH_MEMORY;
  }
  return error;
}

LONG CThreadFreeze::Freeze(const HANDLE* enlisted, size_t enlistedCount) {
  Thaw();
  LONG error = NO_ERROR;
  // A thread that is just starting or exiting can fail a pass; the next
  // attempt finds it settled. One being created keeps failing while its
  // creator is stopped: give the creator a moment between attempts (2, 4
  // then 8 ms). A thread whose read is still stuck from an earlier attempt
  // or commit fails the freeze at once: it would only hold up one more reader.
  // An attempt that ran out of room (ERROR_NOT_ENOUGH_MEMORY) counts the
  // threads again and gives the next one two, four, then eight times that:
  // the room follows the threads the process has, and an error that more
  // room cannot mend leaves it as it is.
  int grown = 0;
  for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
    if (error == ERROR_TIMEOUT) Sleep(kBackoffMs << (attempt - 1));
    if (MeetsStuckThread()) return ERROR_TIMEOUT;
    // Counted once; later freezes start from the room the last one had.
    const size_t room = m_capacity && !grown ? m_capacity : CountThreads() + enlistedCount + kSpareRoom;
    if (!Reserve(room << grown)) return ERROR_NOT_ENOUGH_MEMORY;
    m_reader = AcquireReader(m_capacity);
    error = m_reader ? FreezeOnce(enlisted, enlistedCount) : ERROR_TIMEOUT;
    if (error == NO_ERROR) return NO_ERROR;
    Thaw();
    if (error == ERROR_NOT_ENOUGH_MEMORY) ++grown;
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
    m_reader->stuckOn = 0;
  }
  m_reader = nullptr;
  // Every thread runs again: now handles may be closed and memory freed.
  for (size_t i = 0; i < m_count; ++i) {
    if (m_threads[i].ownHandle) CloseHandle(m_threads[i].handle);
  }
  size_t kept = 0;
  for (size_t i = 0; i < m_seenCount; ++i) {
    if (m_seen[i].gone) {
      CloseHandle(m_seen[i].handle);
    } else {
      m_seen[kept++] = m_seen[i];
    }
  }
  m_seenCount = kept;
  for (size_t i = 0; i < m_spareCount; ++i) CloseHandle(m_spare[i]);
  m_count = 0;
  m_spareCount = 0;
  for (void*& p : m_pendingFree) {
    HeapRelease(p);
    p = nullptr;
  }
}
