// Attaches and detaches a detour on kernelbase!MoveFileExW, commit after
// commit, while another thread keeps making threads in one way:
//
//   busy_commit_probe.exe MODE ROUNDS
//     create     CreateThread + CloseHandle of a trivial thread, over and over
//     suspended  the same created suspended, then resumed
//     pool       a pool of eight workers started together and waited for,
//                batch after batch
//
//   busy_commit_probe.exe loaderlock
//     a commit from the DllMain of loader_lock_probe.dll (under the loader
//     lock) before any other commit of the process, then one outside, then
//     one from DllMain again: "loaderlock first=E later=E consistent=C
//     after=A"; the first must return (it may fail), the later one succeed
//
//   busy_commit_probe.exe loaderlockset
//     a hook set of six closed in that DllMain before any other commit:
//     "loaderlockset commits=N error=E outcomes=E,E,... pending=P", then, once
//     the retry has run (or 60 s), "retried pending=P installed=I"; exits 0
//     when the set took one commit, its hooks all went in or all wait for the
//     retry, and the retry put every one in
//
// After each commit the target holds exactly what the outcome says (the jump
// after a successful attach, its own bytes after a successful detach or any
// failure; the call-through pointer likewise). Once the maker has stopped,
// one attach and one detach must succeed. Prints
//   "MODE commits=N succeeded=S timedout=T failed=F consistent=C after=A"
// and exits 0 only when every commit was consistent and the later ones
// succeeded. A commit that never returns shows as a process that never ends.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "counting_detour.h"
#include "hook/framework/engine/detour.h"
#include "hook/framework/hook_set.h"

namespace {

volatile LONG g_stop;

DWORD WINAPI Trivial(void*) { return 0; }

DWORD WINAPI MakeThreads(void*) {
  while (!g_stop) {
    if (HANDLE h = CreateThread(nullptr, 0, Trivial, nullptr, 0, nullptr)) CloseHandle(h);
  }
  return 0;
}

DWORD WINAPI MakeSuspendedThreads(void*) {
  while (!g_stop) {
    if (HANDLE h = CreateThread(nullptr, 0, Trivial, nullptr, CREATE_SUSPENDED, nullptr)) {
      ResumeThread(h);
      CloseHandle(h);
    }
  }
  return 0;
}

DWORD WINAPI Work(void*) {
  Sleep(1);
  return 0;
}

// A pool of eight workers started together and waited for, batch after batch.
DWORD WINAPI RunPool(void*) {
  while (!g_stop) {
    HANDLE workers[8];
    DWORD started = 0;
    for (HANDLE& w : workers) {
      if ((w = CreateThread(nullptr, 0, Work, nullptr, 0, nullptr))) ++started;
      else break;
    }
    WaitForMultipleObjects(started, workers, TRUE, INFINITE);
    for (DWORD i = 0; i < started; ++i) CloseHandle(workers[i]);
  }
  return 0;
}

struct Mode {
  const wchar_t* name;
  LPTHREAD_START_ROUTINE maker;
};
const Mode kModes[] = {{L"create", MakeThreads}, {L"suspended", MakeSuspendedThreads}, {L"pool", RunPool}};

struct Tally {
  int commits = 0, succeeded = 0, timedOut = 0, failed = 0;
  bool consistent = true;
};

LONG Commit(bool attach, CountingDetour* d) {
  LONG e = DetourTransactionBegin();
  if (e != NO_ERROR) return e;
  e = attach ? DetourAttach(&d->real, d->Entry()) : DetourDetach(&d->real, d->Entry());
  if (e != NO_ERROR) {
    DetourTransactionAbort();
    return e;
  }
  return DetourTransactionCommit();
}

// One attach or detach, checked against what its outcome says.
bool CommitChecked(bool attach, CountingDetour* d, uint8_t* target, const uint8_t* original, void* trampoline,
                   Tally& t) {
  const LONG e = Commit(attach, d);
  ++t.commits;
  if (e == NO_ERROR) ++t.succeeded;
  else if (e == ERROR_TIMEOUT) ++t.timedOut;
  else ++t.failed;
  const bool hooked = attach == (e == NO_ERROR);
  const bool bytesOk = hooked ? target[0] == 0xE9 : memcmp(target, original, 16) == 0;
  const bool pointerOk = hooked ? d->real != target && (!trampoline || d->real == trampoline) : d->real == target;
  if (!bytesOk || !pointerOk) {
    printf("commit %d (%s) returned %ld but bytes=%d pointer=%d\n", t.commits, attach ? "attach" : "detach", e,
           bytesOk, pointerOk);
    t.consistent = false;
  }
  return e == NO_ERROR;
}

struct Target {
  uint8_t* at;
  uint8_t original[16];
  CountingDetour* detour;
};
Target g_target;
Tally g_loaderLock;
LONG g_loaderLockError;

// An attach and, when it went in, a detach: the error of the attach.
LONG AttachAndDetach(Tally& t) {
  const int before = t.succeeded;
  CommitChecked(true, g_target.detour, g_target.at, g_target.original, nullptr, t);
  if (t.succeeded == before) return t.timedOut ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
  CommitChecked(false, g_target.detour, g_target.at, g_target.original, nullptr, t);
  return NO_ERROR;
}

int LoaderLock(const wchar_t* dll) {
  HMODULE m = LoadLibraryW(dll);
  if (!m) return 66;
  FreeLibrary(m);
  const LONG first = g_loaderLockError;
  Tally outside;
  const bool after = AttachAndDetach(outside) == NO_ERROR;
  m = LoadLibraryW(dll);
  if (!m) return 66;
  FreeLibrary(m);
  const bool consistent = g_loaderLock.consistent && outside.consistent;
  printf("loaderlock first=%ld later=%ld consistent=%d after=%d\n", first, g_loaderLockError, consistent, after);
  fflush(stdout);
  return consistent && after && g_loaderLockError == NO_ERROR ? 0 : 1;
}

// mov eax, 0x1234 ; ret, six times, in memory that lives as long as the process.
const size_t kSetHooks = 6;
uint8_t* g_setCode;
CountingDetour* g_setDetours[kSetHooks];
LONG g_setOutcomes[kSetHooks];
bool g_setMode;
LONG g_setError, g_setCommits;

void RecordOutcome(void* context, LONG error) { *static_cast<LONG*>(context) = error; }

void CloseSetOfSix() {
  const LONG before = DetourCommitCount();
  CHookSet set;
  for (size_t i = 0; i < kSetHooks; ++i) {
    g_setOutcomes[i] = -1;
    AttachInSet(&g_setDetours[i]->real, g_setDetours[i]->Entry(), RecordOutcome, &g_setOutcomes[i]);
  }
  g_setError = set.Close();
  g_setCommits = DetourCommitCount() - before;
}

int LoaderLockSet(const wchar_t* dll) {
  static const uint8_t kReturns1234[] = {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3};
  g_setCode = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  if (!g_setCode) return 65;
  for (size_t i = 0; i < kSetHooks; ++i) {
    memcpy(g_setCode + 0x100 * (i + 1), kReturns1234, sizeof(kReturns1234));
    g_setDetours[i] = CountingDetour::Create(g_setCode + 0x100 * (i + 1));
  }
  g_setMode = true;
  HMODULE m = LoadLibraryW(dll);
  if (!m) return 66;
  FreeLibrary(m);
  std::string outcomes;
  bool same = true;
  for (size_t i = 0; i < kSetHooks; ++i) {
    outcomes += (i ? "," : "") + std::to_string(g_setOutcomes[i]);
    same = same && g_setOutcomes[i] == g_setOutcomes[0];
  }
  const LONG pending = PendingRetryHooks();
  printf("loaderlockset commits=%ld error=%ld outcomes=%s pending=%ld\n", g_setCommits, g_setError, outcomes.c_str(),
         pending);
  fflush(stdout);
  // The retry runs from a thread of its own: wait for it, not for a time.
  for (int i = 0; i < 600 && PendingRetryHooks() > 0; ++i) Sleep(100);
  int installed = 0;
  for (size_t i = 0; i < kSetHooks; ++i) {
    installed += g_setOutcomes[i] == NO_ERROR && g_setCode[0x100 * (i + 1)] == 0xE9 &&
                 reinterpret_cast<int (*)()>(g_setCode + 0x100 * (i + 1))() == 0x1234;
  }
  printf("retried pending=%ld installed=%d\n", PendingRetryHooks(), installed);
  fflush(stdout);
  const bool allOrRetried = (g_setError == NO_ERROR && pending == 0) ||
                            (IsPassingHookError(g_setError) && pending == static_cast<LONG>(kSetHooks));
  return g_setCommits == 1 && same && allOrRetried && installed == static_cast<int>(kSetHooks) ? 0 : 1;
}

}  // namespace

extern "C" __declspec(dllexport) void CommitInDllMain() {
  if (g_setMode) {
    CloseSetOfSix();
    return;
  }
  g_loaderLockError = AttachAndDetach(g_loaderLock);
}

int wmain(int argc, wchar_t** argv) {
  g_target.at = reinterpret_cast<uint8_t*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "MoveFileExW"));
  if (!g_target.at) return 65;
  memcpy(g_target.original, g_target.at, sizeof(g_target.original));
  g_target.detour = CountingDetour::Create(g_target.at);
  if (argc == 2 && (wcscmp(argv[1], L"loaderlock") == 0 || wcscmp(argv[1], L"loaderlockset") == 0)) {
    wchar_t dll[MAX_PATH];
    GetModuleFileNameW(nullptr, dll, MAX_PATH);
    wcscpy(wcsrchr(dll, L'\\') + 1, L"loader_lock_probe.dll");
    return wcscmp(argv[1], L"loaderlock") == 0 ? LoaderLock(dll) : LoaderLockSet(dll);
  }
  if (argc < 3) return 64;
  const Mode* mode = nullptr;
  for (const Mode& m : kModes)
    if (wcscmp(m.name, argv[1]) == 0) mode = &m;
  if (!mode) return 64;
  const int rounds = _wtoi(argv[2]);
  uint8_t* target = g_target.at;
  const uint8_t* original = g_target.original;
  CountingDetour* d = g_target.detour;

  HANDLE maker = CreateThread(nullptr, 0, mode->maker, nullptr, 0, nullptr);
  Sleep(50);  // the maker is in full swing
  Tally t;
  bool attached = false;
  void* trampoline = nullptr;
  for (int i = 0; i < rounds; ++i) {
    if (CommitChecked(!attached, d, target, original, trampoline, t)) attached = !attached;
    if (attached) trampoline = d->real;
  }
  InterlockedExchange(&g_stop, 1);
  WaitForSingleObject(maker, 30000);
  CloseHandle(maker);

  Tally later;
  bool after = true;
  if (attached) after = CommitChecked(false, d, target, original, trampoline, later);
  after = after && CommitChecked(true, d, target, original, nullptr, later);
  after = after && CommitChecked(false, d, target, original, nullptr, later);
  printf("%ls commits=%d succeeded=%d timedout=%d failed=%d consistent=%d after=%d\n", mode->name, t.commits,
         t.succeeded, t.timedOut, t.failed, t.consistent && later.consistent, after);
  fflush(stdout);
  return t.consistent && later.consistent && after ? 0 : 1;
}
