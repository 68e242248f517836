// Stops every other thread of the process while a commit writes its patches,
// so that none of them runs, or sits between, the bytes being replaced.
//
// Freeze suspends the threads a transaction enlisted (with the caller's own
// handles) and then every other thread of the process it can find, and reads
// each one's context back, which returns only once the thread has really
// stopped. It repeats the search until a pass finds no thread it has not
// stopped yet, so threads started in the meantime are caught too. The
// threads it found are kept, with a handle each, for the next freeze, which
// stops them through those handles and walks on only from the last of them
// (new threads go last).
//
// Under Wine a context read waits, without limit, until the thread has taken
// its suspension; a thread that another thread is still creating never takes
// it while its creator is stopped. So the reads are made by a reader thread
// of the freeze's own, which the freezing thread waits for with a limit: a
// stop that cannot be confirmed within kStopLimitMs (no read came back in
// that time) thaws everything, and the freeze backs off (2, 4, 8 ms) and
// tries again, four attempts in all, before it fails with ERROR_TIMEOUT.
// The reader is made while nothing is stopped and kept for the next freeze;
// one that is still stuck in a read after the thaw is left to finish on its
// own, and while the thread it is stuck on exists every freeze fails at once
// with ERROR_TIMEOUT instead of tying up another reader on the same thread
// (so one stuck thread holds one reader). Under the loader lock a new reader
// cannot start: a freeze there works only with a reader made earlier, and
// otherwise fails within the limit.
//
// The reader is never stopped: it runs only this module's code and the ntdll
// stubs of its wait, its event and its context read, which IsFreezeCode
// names and the engine refuses to patch, so no patch window ever holds an
// instruction it may be at.
//
// While threads are frozen the caller must not allocate, take a lock or call
// anything that may wait for another thread of the process: a frozen thread
// may hold the lock. Thread contexts, the patch stores, page protection
// (VirtualProtect and FlushInstructionCache are system calls that a stopped
// thread cannot be inside of: its stop is confirmed only once it has left
// them) and Thaw are safe.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

struct tag_FrozenThread {
  HANDLE handle;
  DWORD id;
  bool ownHandle;  // opened by the freeze (closed by Thaw), not an enlisted one
  uintptr_t stoppedAt;  // where it stopped
  uintptr_t rip;        // where it goes on (SetRip)
};

class CThreadFreeze {
 public:
  CThreadFreeze() = default;
  ~CThreadFreeze();
  CThreadFreeze(const CThreadFreeze&) = delete;
  CThreadFreeze& operator=(const CThreadFreeze&) = delete;

  // NO_ERROR with every other thread stopped; otherwise every thread it
  // stopped runs again and the error says why: ERROR_NOT_ENOUGH_MEMORY (no
  // room for the list), ERROR_TIMEOUT (a thread's stop could not be
  // confirmed in time, or no reader thread could be had), or the error of a
  // thread that exists but could not be opened, suspended or read (an exited
  // thread is skipped, not an error). Returns within a bounded time.
  LONG Freeze(const HANDLE* enlisted, size_t enlistedCount);

  // Moves the instruction pointer of thread i; false when the context could
  // not be written (the thread then goes on where it is).
  bool SetRip(size_t i, uintptr_t rip);

  // Puts every moved thread back where it stopped.
  void RestoreRips();

  // Resumes and forgets every frozen thread.
  void Thaw();

  size_t Count() const { return m_count; }
  const tag_FrozenThread& Thread(size_t i) const { return m_threads[i]; }

 private:
  LONG FreezeOne(HANDLE thread, DWORD id, bool ownHandle);
  LONG ReadContexts(size_t from);
  LONG FreezeOnce(const HANDLE* enlisted, size_t enlistedCount);
  LONG FreezeEnlisted(const HANDLE* enlisted, size_t enlistedCount);
  LONG FreezeOthers(bool first, bool* foundNew);
  LONG FreezeSeen();
  HANDLE WalkStart() const;
  bool Seen(DWORD id) const;
  LONG FreezeListed(const HANDLE* enlisted, size_t enlistedCount);
  bool Known(DWORD id) const;
  bool Reserve(size_t threads);
  bool CloseLater(HANDLE h);

  tag_FrozenThread* m_threads = nullptr;
  size_t m_count = 0;
  size_t m_capacity = 0;
  HANDLE* m_spare = nullptr;    // handles opened by the passes and not kept: closed by Thaw
  size_t m_spareCount = 0;
  void* m_pendingFree[2] = {};  // the snapshot's lists, freed once every thread runs again
  struct tag_ContextReader* m_reader = nullptr;  // the reader of this freeze, while it is frozen
  // Every thread the walks found, in the order found, with a handle kept
  // open from one freeze to the next (let go once the thread has ended).
  struct tag_SeenThread {
    HANDLE handle;
    DWORD id;
    bool gone;  // ended (or never to be stopped again): closed at the thaw
  };
  tag_SeenThread* m_seen = nullptr;
  size_t m_seenCount = 0;
};

// How long a freeze waits for one more stop to be confirmed.
const DWORD kStopLimitMs = 100;

// Every thread of the process other than the caller, as (open handle, id)
// pairs, the way Freeze finds them: through NtGetNextThread where the system
// has it, else from a thread snapshot. Both forms are here so that tests can
// hold one against the other. Returns the number found (at most max); the
// caller closes the handles.
enum ThreadListSource { kThreadListNext, kThreadListSnapshot };
size_t ListOtherThreads(ThreadListSource source, HANDLE* handles, DWORD* ids, size_t max);

// Whether [at, at + size) touches code the context reader runs while other
// threads are stopped (the ntdll stubs it calls): such bytes are never patched.
bool IsFreezeCode(const void* at, size_t size);

// For tests: the reader's context read (NtGetContextThread's form), null for
// the system's own; taken by the reader with each batch. And the readers
// started so far.
typedef LONG(NTAPI* ContextReadFn)(HANDLE thread, CONTEXT* context);
void SetContextReadForTest(ContextReadFn read);
LONG ContextReadersStarted();
