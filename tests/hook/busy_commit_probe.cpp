// Attaches and detaches a detour on kernelbase!MoveFileExW, commit after
// commit, while another thread keeps making threads in one way:
//
//   busy_commit_probe.exe MODE ROUNDS
//     create     CreateThread + CloseHandle of a trivial thread, over and over
//     suspended  the same created suspended, then resumed
//     pool       a pool of eight workers started together and waited for,
//                batch after batch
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

#include "counting_detour.h"
#include "hook/engine/detour.h"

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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 64;
  const Mode* mode = nullptr;
  for (const Mode& m : kModes)
    if (wcscmp(m.name, argv[1]) == 0) mode = &m;
  if (!mode) return 64;
  const int rounds = _wtoi(argv[2]);
  uint8_t* target = reinterpret_cast<uint8_t*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "MoveFileExW"));
  if (!target) return 65;
  uint8_t original[16];
  memcpy(original, target, sizeof(original));
  CountingDetour* d = CountingDetour::Create(target);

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
