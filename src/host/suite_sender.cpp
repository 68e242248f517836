#include "host/suite_sender.h"

#include <cstring>
#include <new>
#include <string>

#include "hook/framework/no_throw.h"
#include "base/thread_block.h"
#include "base/module.h"
#include "host/property_list.h"
#include "host/suite_window.h"
#include "runtime/safe_load.h"

namespace {

enum OutState : LONG {
  kQueued = 0,   // waits for the sender
  kHeld = 1,     // kept for exit on behalf of a worker
  kPicked = 2,   // the sender looks for its window
  kSending = 3,  // its send has begun: never sent again
};

constexpr size_t kClassChars = 64;

struct tag_OutMessage {
  int64_t Sequence;
  DWORD Data;
  volatile LONG State;
  wchar_t Class[kClassChars];
  std::string Bytes;
};

// The outbox: a fixed table of message pointers, so that process exit, when
// every other thread has been ended wherever it was, still finds each
// message whole (a message is built before it is stored, and every change
// is one pointer store). The lock orders the threads while they run.
constexpr size_t kSlotCount = kOutboxMaxMessages + 256;  // the rest for kept messages
tag_OutMessage* volatile g_Slots[kSlotCount];
size_t g_QueuedCount = 0;
size_t g_QueuedBytes = 0;
volatile LONG64 g_Sequence = 0;
CRITICAL_SECTION g_OutboxLock;
const bool g_OutboxLockReady = (InitializeCriticalSection(&g_OutboxLock), true);
HANDLE g_Wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);

volatile LONG g_SenderStarted = 0;
DWORD g_KeptTls = TlsAlloc();

struct COutboxLock {
  COutboxLock() { EnterCriticalSection(&g_OutboxLock); }
  ~COutboxLock() { LeaveCriticalSection(&g_OutboxLock); }
};

tag_OutMessage* NewMessage(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass, LONG state) {
  const wchar_t* cls = windowClass ? windowClass : kSuiteWindowClass;
  if (wcslen(cls) >= kClassChars || (size && !payload)) return nullptr;
  return NoThrow<tag_OutMessage*>(nullptr, [&] {
    tag_OutMessage* m = new tag_OutMessage;
    m->Sequence = InterlockedIncrement64(&g_Sequence);
    m->Data = dwData;
    m->State = state;
    wcscpy(m->Class, cls);
    m->Bytes.assign(static_cast<const char*>(payload), size);
    return m;
  });
}

// Index of the oldest message in state, or kSlotCount.
size_t OldestLocked(LONG state) {
  size_t best = kSlotCount;
  for (size_t i = 0; i < kSlotCount; ++i) {
    tag_OutMessage* m = g_Slots[i];
    if (m && m->State == state && (best == kSlotCount || m->Sequence < g_Slots[best]->Sequence)) best = i;
  }
  return best;
}

void RemoveLocked(size_t i) {
  tag_OutMessage* m = g_Slots[i];
  g_Slots[i] = nullptr;
  g_QueuedCount--;
  g_QueuedBytes -= m->Bytes.size();
  delete m;
}

// Makes room for size more bytes and one message: the oldest waiting
// messages go first. False when the kept messages alone fill the table.
bool MakeRoomLocked(size_t size) {
  while (g_QueuedCount >= kOutboxMaxMessages || g_QueuedBytes + size > kOutboxMaxBytes) {
    size_t oldest = OldestLocked(kQueued);
    if (oldest == kSlotCount) return g_QueuedCount < kSlotCount && size <= kOutboxMaxBytes;
    RemoveLocked(oldest);
  }
  return true;
}

bool StoreLocked(tag_OutMessage* m) {
  if (!MakeRoomLocked(m->Bytes.size())) return false;
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (g_Slots[i]) continue;
    g_Slots[i] = m;
    g_QueuedCount++;
    g_QueuedBytes += m->Bytes.size();
    return true;
  }
  return false;
}

size_t FindLocked(const tag_OutMessage* m) {
  for (size_t i = 0; i < kSlotCount; ++i)
    if (g_Slots[i] == m) return i;
  return kSlotCount;
}

DWORD WINAPI SenderThread(LPVOID);

void EnsureSender() {
  if (InterlockedCompareExchange(&g_SenderStarted, 1, 0) != 0) return;
  HANDLE thread = StartModuleThread(SenderThread, nullptr);
  if (!thread) {
    InterlockedExchange(&g_SenderStarted, 0);
    return;
  }
  CloseHandle(thread);
}

// ---- the sender thread ----

HWND g_StalledWindow = nullptr;
DWORD g_StalledSince = 0;

enum DeliverResult { kDelivered, kNoWindow, kStalled };

bool TakesMessages(HWND window) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, kStallProbeMs, &result) != 0;
}

// The window of the message's class, or the stall that keeps it waiting.
DeliverResult Deliver(tag_OutMessage* m) {
  HWND window = FindVerifiedSuiteWindow(m->Class);
  if (!window) return kNoWindow;
  // A window that is not taking messages is asked again only after a pause;
  // the probe before each send keeps a message from going to a window that
  // stopped (a timed-out send is lost under Wine).
  if (window == g_StalledWindow && GetTickCount() - g_StalledSince < kStallRetryMs) return kStalled;
  if (!TakesMessages(window)) {
    g_StalledWindow = window;
    g_StalledSince = GetTickCount();
    return kStalled;
  }
  g_StalledWindow = nullptr;
  COPYDATASTRUCT cds;
  cds.dwData = m->Data;
  cds.cbData = static_cast<DWORD>(m->Bytes.size());
  cds.lpData = const_cast<char*>(m->Bytes.data());
  DWORD_PTR result = 0;
  InterlockedExchange(&m->State, kSending);
  SetLastError(0);
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, kSuiteSendTimeoutMs,
                          &result) ||
      GetLastError() != ERROR_TIMEOUT || !IsWindow(window))
    return kDelivered;
  // The window stopped while this message was on its way: it may be inside
  // the window's procedure already (or, on Windows, still be delivered), so
  // it is not sent again; the window is stalled for the messages behind it.
  g_StalledWindow = window;
  g_StalledSince = GetTickCount();
  return kDelivered;
}

// Sends what waits, oldest first, until the outbox is empty or the window
// of the oldest is stalled.
void SendWaiting() {
  for (;;) {
    tag_OutMessage* m = nullptr;
    {
      COutboxLock lock;
      size_t i = OldestLocked(kQueued);
      if (i == kSlotCount) return;
      m = g_Slots[i];
      m->State = kPicked;
    }
    DeliverResult r = NoThrow(kDelivered, [&] { return Deliver(m); });
    COutboxLock lock;
    size_t i = FindLocked(m);
    if (r == kStalled) {
      if (i != kSlotCount) m->State = kQueued;
      return;
    }
    if (i != kSlotCount) RemoveLocked(i);
  }
}

DWORD WINAPI SenderThread(LPVOID) {
  threadblock::ReleaseUnusedStack();  // it lives as long as the process
  // The suite's windows are checked before the first report needs them.
  NoThrow([] {
    FindVerifiedSuiteWindow(kSuiteWindowClass);
    FindVerifiedSuiteWindow(kEnterpriseWindowClass);
  });
  for (;;) {
    WaitForSingleObject(g_Wake, g_StalledWindow ? kStallRetryMs : INFINITE);
    SendWaiting();
  }
}

// ---- process exit ----
//
// Another thread may have been ended inside an allocation, holding a heap's
// lock: exit's sending takes its memory from the system (VirtualAlloc).

void PutU32(char* out, DWORD v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Index of the oldest message (of the class, when given), or kSlotCount.
size_t OldestAtExit(const wchar_t* windowClass) {
  size_t best = kSlotCount;
  for (size_t i = 0; i < kSlotCount; ++i) {
    tag_OutMessage* m = g_Slots[i];
    if (m && (!windowClass || wcscmp(m->Class, windowClass) == 0) &&
        (best == kSlotCount || m->Sequence < g_Slots[best]->Sequence))
      best = i;
  }
  return best;
}

void SendAtExit(const wchar_t* windowClass, DWORD dwData, const char* bytes, size_t size, DWORD start) {
  const DWORD spent = GetTickCount() - start;
  if (spent >= kExitSendBudgetMs) return;
  HWND window = FindVerifiedSuiteWindowAs(windowClass, IsSuiteProcessAtExit);
  if (!window) return;
  COPYDATASTRUCT cds;
  cds.dwData = dwData;
  cds.cbData = static_cast<DWORD>(size);
  cds.lpData = const_cast<char*>(bytes);
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, kExitSendBudgetMs - spent,
                      &result);
}

// Sends the class's messages, oldest first, as one batch (one message
// alone as itself) and takes them out of the outbox. One whose send had
// begun is left out: it is sent once at most.
void FlushClass(const wchar_t* windowClass, DWORD start) {
  size_t total = 0, count = 0;
  tag_OutMessage* only = nullptr;
  for (tag_OutMessage* m : g_Slots) {
    if (!m || m->State == kSending || wcscmp(m->Class, windowClass) != 0) continue;
    total += 8 + m->Bytes.size();
    only = m;
    ++count;
  }
  char* batch = count > 1 ? static_cast<char*>(VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
                          : nullptr;
  if (count == 1) SendAtExit(windowClass, only->Data, only->Bytes.data(), only->Bytes.size(), start);
  size_t at = 0;
  for (size_t i; (i = OldestAtExit(windowClass)) != kSlotCount;) {
    tag_OutMessage* m = g_Slots[i];
    g_Slots[i] = nullptr;
    if (!batch || m->State == kSending) continue;
    PutU32(batch + at, m->Data);
    PutU32(batch + at + 4, static_cast<DWORD>(m->Bytes.size()));
    memcpy(batch + at + 8, m->Bytes.data(), m->Bytes.size());
    at += 8 + m->Bytes.size();
  }
  if (batch) {
    SendAtExit(windowClass, kSuiteBatchData, batch, at, start);
    VirtualFree(batch, 0, MEM_RELEASE);
  }
}

bool ShutdownInProgress() {
  const RtlDllShutdownInProgressFn shutdown = LoaderCaps().RtlDllShutdownInProgress;
  return shutdown && shutdown();
}

// Whether the windows of the suite's two classes have been checked once.
volatile LONG g_ClassChecked[2] = {0, 0};

// The first report of each class checks the class's windows on its own
// thread, once, waiting for no other thread (the sender may be checking
// too): a host that exits right after still has the report sent at its
// exit, which sends only to windows checked before.
void CheckFirstTime(const wchar_t* windowClass) {
  EnsureSender();
  const wchar_t* cls = windowClass ? windowClass : kSuiteWindowClass;
  const int i = wcscmp(cls, kSuiteWindowClass) == 0 ? 0 : wcscmp(cls, kEnterpriseWindowClass) == 0 ? 1 : -1;
  // Not under the loader lock (the signature check may load modules and
  // wait for threads) nor while the process shuts down.
  if (i < 0 || g_ClassChecked[i] || !NewThreadsCanRun()) return;
  NoThrow([&] { FindVerifiedSuiteWindow(cls); });
  InterlockedExchange(&g_ClassChecked[i], 1);
}

}  // namespace

void StartSuiteSender() { EnsureSender(); }

bool QueueSuiteMessage(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass) {
  const DWORD lastError = GetLastError();
  tag_OutMessage* m = NewMessage(payload, size, dwData, windowClass, kQueued);
  bool stored = false;
  if (m) {
    tag_KeptMessage* kept = g_KeptTls != TLS_OUT_OF_INDEXES
                                ? static_cast<tag_KeptMessage*>(TlsGetValue(g_KeptTls))
                                : nullptr;
    COutboxLock lock;
    size_t i = kept ? FindLocked(reinterpret_cast<tag_OutMessage*>(kept)) : kSlotCount;
    if (i != kSlotCount) {
      // One store: the kept message is gone and its replacement is there.
      tag_OutMessage* old = g_Slots[i];
      m->Sequence = old->Sequence;
      g_QueuedBytes += m->Bytes.size() - old->Bytes.size();
      g_Slots[i] = m;
      delete old;
      TlsSetValue(g_KeptTls, nullptr);
      stored = true;
    } else {
      stored = StoreLocked(m);
    }
  }
  if (m && !stored) delete m;
  if (stored) {
    SetEvent(g_Wake);
    CheckFirstTime(windowClass);
    // A report made while the process ends (another module's DllMain)
    // may come after the exit's sending: it goes at once.
    if (ShutdownInProgress()) FlushSuiteOutbox();
  }
  SetLastError(lastError);
  return stored;
}

tag_KeptMessage* KeepSuiteMessage(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass) {
  tag_OutMessage* m = NewMessage(payload, size, dwData, windowClass, kHeld);
  if (!m) return nullptr;
  bool stored;
  {
    COutboxLock lock;
    stored = StoreLocked(m);
  }
  if (!stored) {
    delete m;
    return nullptr;
  }
  const DWORD lastError = GetLastError();
  CheckFirstTime(windowClass);
  SetLastError(lastError);
  return reinterpret_cast<tag_KeptMessage*>(m);
}

void SetThreadKeptMessage(tag_KeptMessage* kept) {
  if (g_KeptTls != TLS_OUT_OF_INDEXES) TlsSetValue(g_KeptTls, kept);
}

void ReleaseKeptMessage(tag_KeptMessage* kept) {
  if (!kept || g_KeptTls == TLS_OUT_OF_INDEXES || TlsGetValue(g_KeptTls) != kept) return;
  TlsSetValue(g_KeptTls, nullptr);
  DropKeptMessage(kept);
}

void DropKeptMessage(tag_KeptMessage* kept) {
  if (!kept) return;
  COutboxLock lock;
  size_t i = FindLocked(reinterpret_cast<tag_OutMessage*>(kept));
  if (i != kSlotCount && g_Slots[i]->State == kHeld) RemoveLocked(i);
}

void FlushSuiteOutbox() {
  const DWORD start = GetTickCount();
  // Class by class, in the order of each class's oldest message.
  for (size_t first; (first = OldestAtExit(nullptr)) != kSlotCount;) {
    wchar_t windowClass[kClassChars];
    wcscpy(windowClass, g_Slots[first]->Class);
    FlushClass(windowClass, start);
  }
}

size_t QueuedSuiteMessages() {
  COutboxLock lock;
  return g_QueuedCount;
}
