// The hook framework: groups, monitors, descriptors, COM method monitors,
// the re-entry guard, the detour shape, the caller check, import patching
// and the ntdll lookups.
#include <windows.h>
#include <imagehlp.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hook/framework/caller_module.h"
#include "hook/framework/detour_shape.h"
#include "hook/framework/hook_entry.h"
#include "hook/framework/hook_set.h"
#include "hook/framework/hook_transaction.h"
#include "hook/framework/import_patch.h"
#include "hook/framework/ntdll_export.h"
#include "base/thread_block.h"
#include "counting_detour.h"

namespace {

// Builds the full path of a test binary from the configured folder, or from the running program's
// folder when the variable is unset or empty. Example: with the variable at "/build/bin", the
// result for caller_probe.dll is "Z:\build\bin\caller_probe.dll".
std::wstring BinPath(const wchar_t* file) {
  wchar_t dir[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"TOLMAR_BIN", dir, MAX_PATH);
  std::wstring path(dir, n);
  if (n == 0) {  // run by hand: the program's own folder
    GetModuleFileNameW(nullptr, dir, MAX_PATH);
    path = dir;
    path.erase(path.find_last_of(L"\\/"));
  }
  // This must come before the leading-backslash test below, which looks only for a backslash and
  // would miss a path still starting with a forward slash.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (path.size() > 1 && path[0] == L'\\') path = L"Z:" + path;  // a Unix path from ctest
  return path + L"\\" + file;
}

// Each call adds a reference to the same loaded module. The tests keep theirs, so the probe stays
// mapped and function pointers taken from it remain valid until the process ends.
HMODULE LoadProbe() { return LoadLibraryW(BinPath(L"caller_probe.dll").c_str()); }

// ---- InstallHookEntryOnce ------------------------------------------------

// An attach step that counts its runs; an Installed answer puts the row in.
struct tag_CountingStep {
  std::atomic<int> hooks{0};
  InstallStatus answer = InstallStatus::Installed;
  HANDLE gate = nullptr;
} g_countingStep;

InstallStatus CountingAttach(tag_HookEntry* entry) {
  ++g_countingStep.hooks;
  if (g_countingStep.gate) WaitForSingleObject(g_countingStep.gate, INFINITE);
  if (g_countingStep.answer == InstallStatus::Installed) entry->Attached = 1;
  return g_countingStep.answer;
}

TEST(HookEntryOnce, SuccessfulRowIsHookedOnceFailedOneIsRetried) {
  tag_HookEntry row = {};
  g_countingStep.hooks = 0;
  g_countingStep.answer = InstallStatus::Failed;
  EXPECT_EQ(InstallStatus::Failed, InstallHookEntryOnce(&row, CountingAttach));
  EXPECT_EQ(InstallStatus::Failed, InstallHookEntryOnce(&row, CountingAttach));
  EXPECT_EQ(2, g_countingStep.hooks);
  g_countingStep.answer = InstallStatus::Installed;
  EXPECT_EQ(InstallStatus::Installed, InstallHookEntryOnce(&row, CountingAttach));
  EXPECT_EQ(InstallStatus::Installed, InstallHookEntryOnce(&row, CountingAttach));
  EXPECT_EQ(3, g_countingStep.hooks);
}

TEST(HookEntryOnce, ConcurrentInstallReturnsNotRunWithoutWaiting) {
  tag_HookEntry row = {};
  g_countingStep.hooks = 0;
  g_countingStep.answer = InstallStatus::Installed;
  g_countingStep.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  InstallStatus first = InstallStatus::Failed;
  std::thread installer([&] { first = InstallHookEntryOnce(&row, CountingAttach); });
  while (g_countingStep.hooks == 0) Sleep(1);
  // returns at once although the attach is still running
  EXPECT_EQ(InstallStatus::NotRun, InstallHookEntryOnce(&row, CountingAttach));
  SetEvent(g_countingStep.gate);
  installer.join();
  EXPECT_EQ(InstallStatus::Installed, first);
  EXPECT_EQ(1, g_countingStep.hooks);
  EXPECT_EQ(InstallStatus::Installed, InstallHookEntryOnce(&row, CountingAttach));
  CloseHandle(g_countingStep.gate);
  g_countingStep.gate = nullptr;
}

// ---- CTlsReentryGuard and the detour shape ----------------------------------

TEST(ReentryGuard, NestedGuardLeavesTheOuterMark) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(TLS_OUT_OF_INDEXES, slot);
  {
    CTlsReentryGuard outer(slot);
    EXPECT_FALSE(outer.IsNested());
    {
      CTlsReentryGuard inner(slot);
      EXPECT_TRUE(inner.IsNested());
    }
    EXPECT_EQ(reinterpret_cast<void*>(1), TlsGetValue(slot));
    // Another thread has its own slot value.
    bool otherNested = true;
    std::thread([&] { otherNested = CTlsReentryGuard(slot).IsNested(); }).join();
    EXPECT_FALSE(otherNested);
  }
  EXPECT_EQ(nullptr, TlsGetValue(slot));
  TlsFree(slot);
  CTlsReentryGuard none(TLS_OUT_OF_INDEXES);
  EXPECT_FALSE(none.IsNested());
}

// The detours read and write the last-error value and the guard slots in
// the thread's block; those must be the places the system's own functions use.
TEST(ThreadBlock, AgreesWithTheSystemFunctions) {
  typedef LONG(NTAPI * NtQueryInformationThreadFn)(HANDLE, int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<NtQueryInformationThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  ASSERT_NE(nullptr, query);
  struct {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
  } basic = {};
  ASSERT_EQ(0, query(GetCurrentThread(), 0 /*ThreadBasicInformation*/, &basic, sizeof(basic), nullptr));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(basic.teb), threadblock::Self());

  for (DWORD value : {0u, 5u, 0xDEADBEEFu}) {
    SetLastError(value);
    EXPECT_EQ(value, threadblock::LastError());
    threadblock::SetLastErrorValue(value ^ 0x55);
    EXPECT_EQ(value ^ 0x55, GetLastError());
  }

  // Direct slots, and one of the expansion slots past the first 64.
  std::vector<DWORD> slots;
  for (int i = 0; i < 80; ++i) {
    const DWORD slot = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, slot);
    slots.push_back(slot);
  }
  ASSERT_GE(slots.back(), threadblock::kTlsDirectSlots);
  for (DWORD slot : {slots.front(), slots.back()}) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    TlsSetValue(slot, reinterpret_cast<void*>(0x1234));
    SetLastError(77);
    EXPECT_EQ(0x1234u, threadblock::SlotValue(slot));
    threadblock::SetSlotValue(slot, 0x4321);
    EXPECT_EQ(77u, GetLastError());  // the expansion path puts it back
    EXPECT_EQ(reinterpret_cast<void*>(0x4321), TlsGetValue(slot));
    {
      SetLastError(78);
      TlsSetValue(slot, nullptr);
      CTlsReentryGuard guard(slot);
      EXPECT_FALSE(guard.IsNested());
      EXPECT_EQ(reinterpret_cast<void*>(1), TlsGetValue(slot));
      SetLastError(78);
    }
    EXPECT_EQ(78u, GetLastError());
    EXPECT_EQ(nullptr, TlsGetValue(slot));
  }
  // A thread that has not set an expansion slot yet has no array: its slots
  // read 0, and the first write makes the array through the system.
  struct Fresh {
    DWORD slot;
    uintptr_t before, after;
    void* seen;
    DWORD lastError;
  } fresh = {slots.back(), 1, 0, nullptr, 0};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        Fresh& f = *static_cast<Fresh*>(p);
        f.before = threadblock::SlotValue(f.slot);
        SetLastError(79);
        threadblock::SetSlotValue(f.slot, 0x5678);
        f.lastError = GetLastError();
        f.after = threadblock::SlotValue(f.slot);
        f.seen = TlsGetValue(f.slot);
        return 0;
      },
      &fresh, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(0u, fresh.before);
  EXPECT_EQ(79u, fresh.lastError);
  EXPECT_EQ(0x5678u, fresh.after);
  EXPECT_EQ(reinterpret_cast<void*>(0x5678), fresh.seen);
  for (DWORD slot : slots) TlsFree(slot);
}

// Pages of [begin, end) resident in memory, as the system's working-set
// query reports them (K32QueryWorkingSetEx: kernel32, no psapi import).
size_t ResidentPages(uintptr_t begin, uintptr_t end) {
  typedef BOOL(WINAPI * QueryWorkingSetExFn)(HANDLE, void*, DWORD);
  static const auto query = reinterpret_cast<QueryWorkingSetExFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32QueryWorkingSetEx")));
  struct Entry {
    void* address;
    ULONG_PTR attributes;  // bit 0: valid (resident)
  };
  size_t resident = 0;
  for (uintptr_t page = begin; page < end; page += 0x1000) {
    Entry entry = {reinterpret_cast<void*>(page), 0};
    if (query && query(GetCurrentProcess(), &entry, sizeof entry) && (entry.attributes & 1)) ++resident;
  }
  return resident;
}

struct StackRelease {
  size_t before = 0, after = 0, pages = 0;
  DWORD lastError = 0;
  uint8_t deep = 0;
};

// A frame far below the caller's: the released pages still serve as stack.
__attribute__((noinline)) uint8_t UseDeepStack() {
  volatile uint8_t block[256 * 1024];
  for (size_t i = 0; i < sizeof block; i += 4096) block[i] = static_cast<uint8_t>(i >> 12);
  return block[sizeof block - 4096];
}

DWORD WINAPI StackReleaseThread(LPVOID param) {
  StackRelease& r = *static_cast<StackRelease*>(param);
  const uintptr_t limit = reinterpret_cast<uintptr_t>(reinterpret_cast<const NT_TIB*>(threadblock::Self())->StackLimit);
  volatile char here = 0;
  const uintptr_t below = (reinterpret_cast<uintptr_t>(&here) - 128 * 1024) & ~uintptr_t(0xFFF);
  r.pages = below > limit ? (below - limit) / 0x1000 : 0;
  r.before = ResidentPages(limit, below);
  SetLastError(0x5A5A);
  threadblock::ReleaseUnusedStack();
  r.lastError = GetLastError();
  r.after = ResidentPages(limit, below);
  r.deep = UseDeepStack();
  return 0;
}

TEST(ThreadBlock, ReleaseUnusedStackHandsBackTheStackBelowTheThreadsFrames) {
  StackRelease r;
  HANDLE thread = CreateThread(nullptr, 0, StackReleaseThread, &r, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
  EXPECT_EQ(0x5A5Au, r.lastError);
  EXPECT_EQ(uint8_t((256 * 1024 - 4096) >> 12), r.deep);
  // Under Wine the whole stack is committed and resident from the start; on
  // Windows only what the thread has used is committed, and nothing is there.
  if (r.pages == 0) GTEST_SKIP() << "no committed stack below the thread's frames";
  EXPECT_GT(r.before, 0u) << "of " << r.pages << " pages";
  EXPECT_EQ(0u, r.after) << "of " << r.pages << " pages";
}

// A null call-through pointer is what a detour has when its hook is not attached. PassThrough must
// then give back the caller-supplied failure value and skip the work, leaving the last-error value
// at the 1234 set here.
TEST(DetourShape, NullCallThroughReturnsTheFailureValueAndKeepsLastError) {
  SetLastError(1234);
  bool worked = false;
  const BOOL r = PassThrough<decltype(&DeleteFileW)>(nullptr, FALSE, TLS_OUT_OF_INDEXES,
                                                     [&](BOOL) { worked = true; }, L"x");
  EXPECT_EQ(FALSE, r);
  EXPECT_FALSE(worked);
  EXPECT_EQ(1234u, GetLastError());
  const LONG status = PassThrough<LONG(NTAPI*)(HANDLE)>(nullptr, kNativeHookFailure, TLS_OUT_OF_INDEXES,
                                                        [&](LONG) { worked = true; }, nullptr);
  EXPECT_EQ(static_cast<LONG>(0xC0000001), status);
}

// Work that throws (out of memory while it builds a string, say) ends there;
// the caller still gets the real result and last-error value.
TEST(DetourShape, WorkThatThrowsStopsBeforeTheCaller) {
  // No hook is involved: PassThrough gets the function's own address and is called directly, as a
  // detour would call it.
  void* real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileAttributesW"));
  SetLastError(0);
  const DWORD r = PassThrough<decltype(&GetFileAttributesW)>(
      real, INVALID_FILE_ATTRIBUTES, TLS_OUT_OF_INDEXES,
      [](DWORD) {
        // Leaves a wrong last-error value behind just before throwing. The final check passes only
        // if the value saved after the real call, ERROR_FILE_NOT_FOUND, is restored on the
        // exception path too.
        SetLastError(5);
        throw std::bad_alloc();
      },
      L"C:\\tolmar_framework_missing.txt");
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, r);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// ---- A guarded entry on a real function --------------------------------------

const wchar_t kMissing[] = L"C:\\tolmar_framework_missing.txt";
// The folder itself is missing, so this fails with ERROR_PATH_NOT_FOUND, while kMissing sits
// directly in the drive's root and fails with ERROR_FILE_NOT_FOUND. The different codes show whose
// error the caller ends up seeing.
const wchar_t kMissingOther[] = L"C:\\tolmar_framework_other\\missing.txt";

// Its own work calls the hooked function again (and fails differently):
// the nested call reaches the real function without the work, and the
// caller still sees the outer call's last-error value.
DWORD WINAPI GetFileAttributesWGuardedDetour(LPCWSTR path);
tag_HookEntry g_guardedEntry = {.Module = L"kernel32.dll", .Function = "GetFileAttributesW",
                                .Detour = reinterpret_cast<void*>(&GetFileAttributesWGuardedDetour)};
DWORD g_guardSlot = TLS_OUT_OF_INDEXES;
int g_guardedWorks = 0;
DWORD g_guardedSeen = 0;
DWORD WINAPI GetFileAttributesWGuardedDetour(LPCWSTR path) {
  return PassThrough<decltype(&GetFileAttributesW)>(
      g_guardedEntry.Real, INVALID_FILE_ATTRIBUTES, g_guardSlot,
      [&](DWORD result) {
        ++g_guardedWorks;
        g_guardedSeen = result;
        GetFileAttributesW(kMissingOther);  // re-enters this detour; fails with ERROR_PATH_NOT_FOUND
        SetLastError(ERROR_ACCESS_DENIED);
      },
      path);
}

TEST(GuardedEntry, AttachKeepsResultAndLastErrorAndTheGuardStopsNestedWork) {
  g_guardSlot = TlsAlloc();
  ASSERT_NE(TLS_OUT_OF_INDEXES, g_guardSlot);
  EXPECT_EQ(nullptr, g_guardedEntry.Real);

  SetLastError(0);
  const DWORD unhooked = GetFileAttributesW(kMissing);
  const DWORD unhookedError = GetLastError();
  ASSERT_TRUE(AttachHookEntry(&g_guardedEntry));
  SetLastError(0);
  EXPECT_EQ(unhooked, GetFileAttributesW(kMissing));
  EXPECT_EQ(unhookedError, GetLastError());
  EXPECT_EQ(1, g_guardedWorks);  // the nested call did not run the work
  EXPECT_EQ(unhooked, g_guardedSeen);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"C:\\windows"));
  EXPECT_EQ(2, g_guardedWorks);
  ASSERT_TRUE(DetachDetour(&g_guardedEntry.Real, g_guardedEntry.Detour));
}

int ShortFunctionDetour() { return 1; }

TEST(GuardedEntry, FailedAttachesChangeNothingAndLeaveNoTransactionOpen) {
  tag_HookEntry entry = {.Module = L"tolmar_not_loaded.dll", .Function = "ShortFunction",
                         .Detour = reinterpret_cast<void*>(&ShortFunctionDetour)};
  EXPECT_FALSE(AttachHookEntry(&entry));
  EXPECT_EQ(nullptr, entry.Real);
  EXPECT_FALSE(AttachHookEntryIn(&entry, L""));
  EXPECT_FALSE(AttachHookEntryIn(&entry, nullptr));

  HMODULE probe = LoadProbe();
  ASSERT_NE(nullptr, probe);
  void* shortFunction = reinterpret_cast<void*>(GetProcAddress(probe, "ShortFunction"));
  EXPECT_FALSE(AttachHookEntryIn(&entry, L"caller_probe.dll"));  // too short: the attach fails inside the transaction
  EXPECT_EQ(shortFunction, entry.Found);
  EXPECT_EQ(nullptr, entry.Real);                 // the detour calls nothing
  EXPECT_EQ(0u, entry.Attached);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());  // nothing was left open
  EXPECT_EQ(NO_ERROR, DetourTransactionAbort());

  // While another thread holds a transaction, an attach fails at once.
  HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    DetourTransactionBegin();
    SetEvent(opened);
    WaitForSingleObject(release, INFINITE);
    DetourTransactionAbort();
  });
  WaitForSingleObject(opened, INFINITE);
  EXPECT_FALSE(AttachHookEntry(&g_guardedEntry));
  SetEvent(release);
  holder.join();
  ASSERT_TRUE(AttachHookEntry(&g_guardedEntry));
  ASSERT_TRUE(DetachDetour(&g_guardedEntry.Real, g_guardedEntry.Detour));
  CloseHandle(opened);
  CloseHandle(release);
}

// ---- CHookSet ----------------------------------------------------------------

// Crafted functions in executable memory.
class CraftedCode {
 public:
  // One page that can be both written and run, filled with breakpoint instructions so that
  // execution straying outside a placed function traps at once.
  CraftedCode() {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    memset(base_, 0xCC, 4096);
  }
  ~CraftedCode() { VirtualFree(base_, 0, MEM_RELEASE); }
  // Returns the entry address of the copied code. The flush is needed because the processor may
  // otherwise run stale instructions from bytes that have just been rewritten.
  uint8_t* Put(size_t offset, const std::vector<uint8_t>& code) {
    memcpy(base_ + offset, code.data(), code.size());
    FlushInstructionCache(GetCurrentProcess(), base_ + offset, code.size());
    return base_ + offset;
  }

 private:
  uint8_t* base_;
};

// The context is the LONG that receives the outcome. It must outlive the set, since for a hook
// inside a set the call comes only when the set closes.
void RecordOutcome(void* context, LONG error) { *static_cast<LONG*>(context) = error; }

// The hooks of a set go in with one commit; when that commit fails, each
// goes in on its own, so the set ends as one transaction per hook would
// have left it; a hook the engine's check refuses is not tried.
TEST(HookSet, OneCommitForTheSetEachAloneWhenItFails) {
  const std::vector<uint8_t> kReturns1234 = {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3};  // mov eax,1234h ; ret
  const std::vector<uint8_t> kCallsFirst = {0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3};  // call rcx ; ...
  const struct {
    const char* what;
    std::vector<size_t> targets;  // index into the functions below, one per hook
    // In the last case the three hooks go in one by one, which makes three commits; the failed
    // shared attempt adds nothing to the count. A refused hook costs no commit either, so the
    // second case stays at one.
    LONG commits;
    std::vector<LONG> outcomes;
    LONG closed;  // what Close says: the first error
  } cases[] = {
      {"two hooks", {0, 1}, 1, {NO_ERROR, NO_ERROR}, NO_ERROR},
      {"one the check refuses", {0, 2, 1}, 1, {NO_ERROR, ERROR_INVALID_BLOCK, NO_ERROR}, ERROR_INVALID_BLOCK},
      // The same target twice cannot go in one transaction; alone, the
      // second chains onto the first.
      {"the shared commit fails", {0, 1, 0}, 3, {NO_ERROR, NO_ERROR, NO_ERROR}, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CraftedCode code;
    uint8_t* functions[] = {code.Put(0x100, kReturns1234), code.Put(0x200, kReturns1234), code.Put(0x300, kCallsFirst)};
    std::vector<CountingDetour*> detours;
    // Sized in full before any hook is added, because each hook keeps a pointer to its element and
    // growing the vector would move them. The starting value -1 matches no expected outcome, so a
    // callback that never came is noticed.
    std::vector<LONG> outcomes(c.targets.size(), -1);
    const LONG before = DetourCommitCount();
    {
      // Must be constructed before the second set: the first one opened on the thread is the outer
      // one and owns the commit.
      CHookSet set;
      CHookSet joined;  // a set inside a set on the same thread joins it
      for (size_t i = 0; i < c.targets.size(); ++i) {
        detours.push_back(CountingDetour::Create(functions[c.targets[i]]));
        // TRUE means only that the hook was accepted into the set. This holds even for the one
        // refused later, whose error arrives through the callback and the result of Close.
        EXPECT_TRUE(AttachInSet(&detours[i]->real, detours[i]->Entry(), RecordOutcome, &outcomes[i]));
      }
      EXPECT_EQ(before, DetourCommitCount());  // nothing before the set ends
      EXPECT_EQ(NO_ERROR, joined.Close());      // the outer set commits
      EXPECT_EQ(before, DetourCommitCount());
      EXPECT_EQ(c.closed, set.Close());
    }
    EXPECT_EQ(c.commits, DetourCommitCount() - before);
    EXPECT_EQ(c.outcomes, outcomes);
    for (size_t i = 0; i < c.targets.size(); ++i) {
      const bool in = outcomes[i] == NO_ERROR;
      // A hook that went in has its call-through pointer moved off the target, to the code that
      // continues the original. A refused one still points at the target itself.
      EXPECT_EQ(in, detours[i]->real != functions[c.targets[i]]) << i;
    }
    EXPECT_EQ(0x1234, reinterpret_cast<int (*)()>(functions[0])());
    for (size_t i = 0; i < c.targets.size(); ++i) {
      if (c.targets[i] == 0) {
        EXPECT_EQ(1, detours[i]->calls) << i;  // chained hooks each see the call
      }
    }
    // Goes backwards because in the chained case the third hook sits on top of the first one at
    // the same address and must come off before it. The condition tests and then decrements, so
    // three hooks are visited as 2, 1, 0 without the unsigned index wrapping inside the loop.
    for (size_t i = c.targets.size(); i-- > 0;) {
      if (outcomes[i] == NO_ERROR) {
        EXPECT_TRUE(DetachDetour(&detours[i]->real, detours[i]->Entry()));
      }
      CountingDetour::Destroy(detours[i]);
    }
  }
  // Without an open set the attach is made at once.
  CraftedCode code;
  uint8_t* f = code.Put(0x100, kReturns1234);
  CountingDetour* d = CountingDetour::Create(f);
  LONG outcome = -1;
  const LONG before = DetourCommitCount();
  EXPECT_TRUE(AttachInSet(&d->real, d->Entry(), RecordOutcome, &outcome));
  EXPECT_EQ(1, DetourCommitCount() - before);
  EXPECT_EQ(NO_ERROR, outcome);
  EXPECT_TRUE(DetachDetour(&d->real, d->Entry()));
  CountingDetour::Destroy(d);
}

// A set that meets another thread's transaction waits for it instead of
// losing its hooks: another thread commits every 20 ms (keeping its
// transaction open a few ms each time) while sets of three close.
TEST(HookSet, SetClosedWhileAnotherThreadCommitsInstallsEveryHook) {
  const std::vector<uint8_t> kReturns1234 = {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3};
  CraftedCode code;
  CountingDetour* other = CountingDetour::Create(code.Put(0x800, kReturns1234));
  std::atomic<bool> stop{false};
  std::atomic<int> otherCommits{0};
  std::thread committer([&] {
    while (!stop) {
      if (DetourTransactionBegin() == NO_ERROR) {
        DetourAttach(&other->real, other->Entry());
        Sleep(5);
        if (DetourTransactionCommit() == NO_ERROR) {
          ++otherCommits;
          while (!DetachDetour(&other->real, other->Entry())) Sleep(1);
        }
      }
      Sleep(20);
    }
  });
  int lost = 0;
  for (int round = 0; round < 25; ++round) {
    uint8_t* functions[] = {code.Put(0x100, kReturns1234), code.Put(0x200, kReturns1234), code.Put(0x300, kReturns1234)};
    CountingDetour* detours[3];
    LONG outcomes[3] = {-1, -1, -1};
    {
      CHookSet set;
      for (int i = 0; i < 3; ++i) {
        detours[i] = CountingDetour::Create(functions[i]);
        AttachInSet(&detours[i]->real, detours[i]->Entry(), RecordOutcome, &outcomes[i]);
      }
      EXPECT_EQ(NO_ERROR, set.Close()) << "round " << round;
      EXPECT_FALSE(set.PendingRetry());
    }
    for (int i = 3; i-- > 0;) {
      lost += outcomes[i] != NO_ERROR;
      if (outcomes[i] == NO_ERROR) {
        EXPECT_TRUE(DetachDetour(&detours[i]->real, detours[i]->Entry()));
      }
      CountingDetour::Destroy(detours[i]);
    }
    Sleep(7);
  }
  stop = true;
  committer.join();
  EXPECT_EQ(0, lost);
  EXPECT_GT(otherCommits, 0);
  CountingDetour::Destroy(other);
}

// ---- tag_HookEntry ------------------------------------------------------------

typedef LONG(NTAPI* NtCloseFn)(HANDLE);
tag_HookEntry g_testEntries[] = {
    {.Module = L"ntdll.dll", .Function = "NtClose"},
    {.Module = L"tolmar_not_loaded.dll", .Function = "NtClose"},
    {.Module = L"kernel32.dll", .Function = "NoSuchExportAnywhere"},
    {.Module = L"kernel32.dll", .Function = "CopyFileW"},
};
int g_entryWorks[4];

template <int I>
LONG NTAPI NativeEntryDetour(HANDLE h) {
  return PassThrough<NtCloseFn>(g_testEntries[I].Real, kNativeHookFailure, TLS_OUT_OF_INDEXES,
                                [](LONG) { ++g_entryWorks[I]; }, h);
}

BOOL WINAPI CopyFileWEntryDetour(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  return PassThrough<decltype(&CopyFileW)>(g_testEntries[3].Real, FALSE, TLS_OUT_OF_INDEXES,
                                           [](BOOL) { ++g_entryWorks[3]; }, from, to, failIfExists);
}

TEST(HookEntry, AttachedEntryCallsThroughUnattachedOnesReturnTheirFailureValue) {
  g_testEntries[0].Detour = reinterpret_cast<void*>(&NativeEntryDetour<0>);
  g_testEntries[1].Detour = reinterpret_cast<void*>(&NativeEntryDetour<1>);
  g_testEntries[2].Detour = reinterpret_cast<void*>(&NativeEntryDetour<2>);
  g_testEntries[3].Detour = reinterpret_cast<void*>(&CopyFileWEntryDetour);
  void* ntClose = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtClose"));
  EXPECT_TRUE(AttachHookEntry(&g_testEntries[0]));
  EXPECT_EQ(ntClose, g_testEntries[0].Found);
  EXPECT_NE(ntClose, g_testEntries[0].Real);
  EXPECT_FALSE(AttachHookEntry(&g_testEntries[1]));
  EXPECT_FALSE(AttachHookEntry(&g_testEntries[2]));
  EXPECT_EQ(nullptr, g_testEntries[1].Real);
  EXPECT_EQ(nullptr, g_testEntries[2].Real);
  EXPECT_FALSE(AttachHookEntry(nullptr));
  tag_HookEntry noDetour = {.Module = L"ntdll.dll", .Function = "NtClose"};
  EXPECT_FALSE(AttachHookEntry(&noDetour));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const int closesBefore = g_entryWorks[0];  // the commit's own handle closes count too
  EXPECT_EQ(0, reinterpret_cast<NtCloseFn>(ntClose)(event));  // through the detour to the real NtClose
  EXPECT_EQ(closesBefore + 1, g_entryWorks[0]);
  SetLastError(77);
  EXPECT_EQ(static_cast<LONG>(0xC0000001), NativeEntryDetour<1>(nullptr));
  EXPECT_EQ(77u, GetLastError());
  EXPECT_EQ(0, g_entryWorks[1]);
  EXPECT_EQ(FALSE, CopyFileWEntryDetour(L"a", L"b", TRUE));  // never attached: FALSE, nothing called
  EXPECT_EQ(77u, GetLastError());
  EXPECT_EQ(0, g_entryWorks[3]);
  ASSERT_TRUE(DetachDetour(&g_testEntries[0].Real, g_testEntries[0].Detour));
}

// ---- COM method entries on a real COM class -----------------------------------

// IShellLinkW: GetDescription is slot 6, SetDescription slot 7.
typedef HRESULT(STDMETHODCALLTYPE* SetDescription_t)(IShellLinkW*, LPCWSTR);
HRESULT STDMETHODCALLTYPE SetDescriptionDetour(IShellLinkW* self, LPCWSTR text);
HRESULT STDMETHODCALLTYPE GetDescriptionDetour(IShellLinkW*, LPWSTR, int) { return E_FAIL; }
tag_HookEntry g_shellLinkEntries[] = {
    {.Module = L"IShellLinkW", .Function = "SetDescription", .Detour = reinterpret_cast<void*>(&SetDescriptionDetour),
     .Interface = &IID_IShellLinkW, .MethodIndex = 7},
    {.Module = L"IShellLinkW", .Function = "GetDescription", .Detour = reinterpret_cast<void*>(&GetDescriptionDetour),
     .Interface = &IID_IShellLinkW, .MethodIndex = 6},
};
int g_setDescriptionCalls;
HRESULT STDMETHODCALLTYPE SetDescriptionDetour(IShellLinkW* self, LPCWSTR text) {
  return PassThrough<SetDescription_t>(g_shellLinkEntries[0].Real, E_FAIL, TLS_OUT_OF_INDEXES,
                                       [&](HRESULT) { ++g_setDescriptionCalls; }, self, text);
}

TEST(ComMethodEntries, AttachFromACreatedInstanceAllOrNone) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  IShellLinkW* link = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link))));
  void* const* table = *reinterpret_cast<void* const**>(link);
  // A table without one of the entries: neither goes in, no transaction stays open.
  void* partial[8];
  memcpy(partial, table, sizeof partial);
  partial[6] = nullptr;
  EXPECT_FALSE(AttachHookEntries(g_shellLinkEntries, 2, partial));
  EXPECT_EQ(nullptr, g_shellLinkEntries[0].Real);
  EXPECT_EQ(0u, g_shellLinkEntries[0].Attached);
  EXPECT_EQ(S_OK, link->SetDescription(L"before"));
  EXPECT_EQ(0, g_setDescriptionCalls);
  EXPECT_FALSE(AttachHookEntries(nullptr, 0, nullptr));
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  DetourTransactionAbort();

  ASSERT_TRUE(AttachHookEntries(g_shellLinkEntries, 1, table));
  EXPECT_EQ(1u, g_shellLinkEntries[0].Attached);
  EXPECT_EQ(S_OK, link->SetDescription(L"probe description"));
  EXPECT_EQ(1, g_setDescriptionCalls);
  wchar_t text[64] = {};
  EXPECT_EQ(S_OK, link->GetDescription(text, 64));
  EXPECT_STREQ(L"probe description", text);
  link->Release();
  ASSERT_TRUE(DetachDetour(&g_shellLinkEntries[0].Real, g_shellLinkEntries[0].Detour));
  CoUninitialize();
}

// ---- IsCalledFromModule ---------------------------------------------------------

typedef void* (*ProbeFn)(void*);
typedef void* (*CallViaProbeFn)(ProbeFn, void*);

struct CallerQuestion {
  const wchar_t* module;
  BOOL answer;
};

// Called back from a probe DLL: asks about its own return address.
__attribute__((noinline)) void* AskCaller(void* arg) {
  auto* q = static_cast<CallerQuestion*>(arg);
  // Level 0 is the address this function returns to, which lies in the DLL that made the callback.
  // Inlining would make it some other function's return address, hence the noinline attribute.
  q->answer = IsCalledFromModule(__builtin_return_address(0), q->module);
  return nullptr;
}

// The probe's callback takes a single pointer, so the second probe's entry and the question travel
// together in this structure.
struct Hop {
  CallViaProbeFn next;
  CallerQuestion* question;
};

// Called back from the first probe: calls the second probe, which calls AskCaller.
__attribute__((noinline)) void* HopThroughSecond(void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  // The stack is now test, first probe, this function, second probe, AskCaller. The return address
  // AskCaller sees lies in the second probe, and the first is found only by looking further up.
  hop->next(&AskCaller, hop->question);
  return nullptr;
}

// The process id in the folder name keeps simultaneous runs apart. A folder or file that already
// exists is reused or overwritten. GetTempPathW ends its result with a backslash, so the folder
// name is appended directly.
std::wstring CopyProbeTo(const wchar_t* folder, const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = std::wstring(temp) + folder + L"_" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring path = dir + L"\\" + name;
  CopyFileW(BinPath(L"caller_probe.dll").c_str(), path.c_str(), FALSE);
  return path;
}

TEST(IsCalledFromModule, DirectCallerChainedCopyAndOtherModules) {
  HMODULE probe = LoadProbe();
  ASSERT_NE(nullptr, probe);
  auto callVia = reinterpret_cast<CallViaProbeFn>(GetProcAddress(probe, "CallViaProbe"));
  // The same DLL as a chained copy of this module and as an unrelated module.
  HMODULE copy = LoadLibraryW(CopyProbeTo(L"tolmar_chain", L"tolmar64.dll").c_str());
  HMODULE other = LoadLibraryW(CopyProbeTo(L"tolmar_other", L"caller_other.dll").c_str());
  ASSERT_NE(nullptr, copy);
  ASSERT_NE(nullptr, other);
  ASSERT_NE(probe, copy);
  auto viaCopy = reinterpret_cast<CallViaProbeFn>(GetProcAddress(copy, "CallViaProbe"));
  auto viaOther = reinterpret_cast<CallViaProbeFn>(GetProcAddress(other, "CallViaProbe"));

  const struct {
    const char* what;
    CallViaProbeFn outer;  // called from here
    // The copies share the same code and differ only in file name and folder. So the opposite
    // answers for the copy and for the unrelated module come from how the caller check treats the
    // module in between.
    CallViaProbeFn inner;  // null: outer calls AskCaller directly
    const wchar_t* asked;
    BOOL expected;
  } cases[] = {
      {"return address in the named module", callVia, nullptr, L"caller_probe.dll", TRUE},
      {"named module is not the caller", callVia, nullptr, L"kernel32.dll", FALSE},
      {"named module not loaded", callVia, nullptr, L"tolmar_not_loaded.dll", FALSE},
      {"named module behind a chained copy", callVia, viaCopy, L"caller_probe.dll", TRUE},
      {"chained copy, but another module asked", callVia, viaCopy, L"kernel32.dll", FALSE},
      {"chain passes first through another module", callVia, viaOther, L"caller_probe.dll", FALSE},
  };
  for (const auto& c : cases) {
    // The answer starts at -1, neither TRUE nor FALSE, so a case whose callback never ran fails
    // instead of passing by accident.
    CallerQuestion q = {c.asked, -1};
    if (c.inner) {
      Hop hop = {c.inner, &q};
      c.outer(&HopThroughSecond, &hop);
    } else {
      c.outer(&AskCaller, &q);
    }
    EXPECT_EQ(c.expected, q.answer) << c.what;
  }
  // A return address outside every module.
  EXPECT_FALSE(IsCalledFromModule(reinterpret_cast<void*>(0x10), L"kernel32.dll"));
  FreeLibrary(copy);
  FreeLibrary(other);
}

// ---- PatchImportEntry -------------------------------------------------------------

DWORD WINAPI FakeTicks() { return 42; }

TEST(PatchImportEntry, ByNameOnlyOnceAndNeverByOrdinal) {
  HMODULE probe = LoadProbe();
  ASSERT_NE(nullptr, probe);
  auto ticks = reinterpret_cast<DWORD (*)()>(GetProcAddress(probe, "ProbeTicks"));
  auto ordinal = reinterpret_cast<int (*)()>(GetProcAddress(probe, "ProbeOrdinal"));
  const IMAGE_IMPORT_DESCRIPTOR* kernel32 = FindImportDescriptor(probe, "kernel32.dll");
  const IMAGE_IMPORT_DESCRIPTOR* byOrdinal = FindImportDescriptor(probe, "ordinal_probe.dll");
  ASSERT_NE(nullptr, kernel32);
  ASSERT_NE(nullptr, byOrdinal);
  // Module names match regardless of case, unlike the function names tried further down, where
  // "gettickcount" must miss.
  EXPECT_EQ(kernel32, FindImportDescriptor(probe, "KERNEL32.DLL"));
  EXPECT_EQ(nullptr, FindImportDescriptor(probe, "kernel3"));  // whole names only
  EXPECT_EQ(nullptr, FindImportDescriptor(probe, "user32.dll"));
  void* fake = reinterpret_cast<void*>(&FakeTicks);

  void* old = nullptr;
  void** slot = nullptr;
  // Changes the slot in the probe's own import table, so only calls made by that module are
  // redirected. The previous pointer comes back in old and is what restores the import at the end.
  ASSERT_TRUE(PatchImportEntry(probe, kernel32, "GetTickCount", fake, &old, &slot));
  EXPECT_EQ(42u, ticks());
  EXPECT_EQ(fake, *slot);
  EXPECT_NE(nullptr, old);
  void* again = nullptr;
  // Refusing the second patch protects the original pointer: handing out the current slot value
  // here would give the caller the replacement as if it were the original.
  EXPECT_FALSE(PatchImportEntry(probe, kernel32, "GetTickCount", fake, &again, nullptr));  // already patched
  EXPECT_EQ(nullptr, again);
  EXPECT_EQ(fake, *slot);

  const struct {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor;
    const char* name;
  } misses[] = {
      {kernel32, "gettickcount"},       // names are case-sensitive
      {kernel32, "GetTickCount64x"},    // not imported
      {byOrdinal, "OrdinalOnly"},       // imported by ordinal: never matches
  };
  for (const auto& m : misses) EXPECT_FALSE(PatchImportEntry(probe, m.descriptor, m.name, fake, nullptr, nullptr)) << m.name;
  EXPECT_EQ(7, ordinal());
  // A copied descriptor works because its fields are offsets from the module base, not from the
  // descriptor. Clearing FirstThunk leaves no address table to patch, which must be reported as a
  // miss.
  IMAGE_IMPORT_DESCRIPTOR noTable = *kernel32;
  noTable.FirstThunk = 0;
  EXPECT_FALSE(PatchImportEntry(probe, &noTable, "GetTickCount", fake, nullptr, nullptr));

  ASSERT_TRUE(PatchImportEntry(probe, kernel32, "GetTickCount", old, nullptr, nullptr));
  EXPECT_NE(42u, ticks());
}

// ---- ntdll lookups -----------------------------------------------------------------

TEST(ResolveNtdllExport, AgreesWithGetProcAddressForEveryExport) {
  // A module handle is the address the image is mapped at, so each offset in the headers is turned
  // into a pointer by adding it to this base.
  const BYTE* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"ntdll.dll"));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const DWORD* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  int compared = 0;
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    // Names and ordinals run in parallel, and the ordinal entry is already the index into the
    // function table: for name i the address offset is functions[ordinals[i]].
    const DWORD rva = functions[ordinals[i]];
    // An offset inside the export directory itself leads to a text naming another module's
    // function, not to code. GetProcAddress follows such a forward, so the two results could not
    // be compared.
    if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) continue;  // forwarded
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(const_cast<BYTE*>(base)), name)),
              ResolveNtdllExport(name))
        << name;
    ++compared;
  }
  printf("ntdll exports compared: %d\n", compared);
  // Guards against a loop that skipped nearly everything and so would have passed without testing
  // much.
  EXPECT_GT(compared, 1000);
  EXPECT_EQ(nullptr, ResolveNtdllExport("ntclose"));
  EXPECT_EQ(nullptr, ResolveNtdllExport("NtNoSuchFunction"));
  EXPECT_EQ(nullptr, ResolveNtdllExport(""));
  EXPECT_EQ(nullptr, ResolveNtdllExport(nullptr));
}

// A crafted function for the loader-event scanner: "xor ecx,ecx" and two
// calls in the scan range, the first call leading to a function whose bytes
// 16 on hold "sub rsp,28h ; mov r14,[rip+disp]" pointing at a global.
class LoaderEventCode {
 public:
  LoaderEventCode() {
    // Reserves 64 KB but commits only the first 12 KB. The rest belongs to this object yet faults
    // when read, which provides addresses that are reliably unreadable.
    mem_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(mem_, 0x3000, MEM_COMMIT, PAGE_READWRITE);
    memset(mem_, 0x90, 0x3000);
  }
  ~LoaderEventCode() { VirtualFree(mem_, 0, MEM_RELEASE); }
  uint8_t* fn() { return mem_; }
  // "33 C9" at scan offset xorAt, "E8 rel32" at xorAt+gap and another E8 five later.
  void PutCall(size_t xorAt, size_t gap, uint8_t* callee) {
    uint8_t* scan = mem_ + 48;
    scan[xorAt] = 0x33;
    scan[xorAt + 1] = 0xC9;
    uint8_t* call = scan + xorAt + gap;
    call[0] = 0xE8;
    // Example with xorAt 2, gap 3 and callee at 0x400: the call sits at offset 48+2+3 = 53, so rel
    // is 1024-53-5 = 966. The window then starts at 53+966+21 = 1040, which is 0x410.
    const int32_t rel = static_cast<int32_t>(callee - call - 5);  // window = call + rel + 21 = callee + 16
    memcpy(call + 1, &rel, 4);
    call[5] = 0xE8;
  }
  // The window starts 16 bytes into callee; the pattern at window offset p.
  uint8_t* PutCallee(size_t at, size_t p, const uint8_t* global) {
    uint8_t* callee = mem_ + at;
    uint8_t* w = callee + 16 + p;
    const uint8_t pattern[7] = {0x48, 0x83, 0xEC, 0x28, 0x4C, 0x8B, 0x35};
    memcpy(w, pattern, sizeof(pattern));
    // The displacement counts from the end of the mov, 11 bytes after the pattern starts. With the
    // callee at 0x400, p 0 and the global at 0x2000, that end is 0x41B and the displacement
    // 0x1BE5.
    const uint32_t disp = static_cast<uint32_t>(global - (w + 4 + 7));
    memcpy(w + 7, &disp, 4);
    return callee;
  }
  uint8_t* Reserved() { return mem_ + 0x8000; }  // reserved, never committed
  // There is one global per object, at a fixed offset, so a second call replaces the first value.
  uint8_t* Global(uintptr_t value) {
    memcpy(mem_ + 0x2000, &value, sizeof(value));
    return mem_ + 0x2000;
  }

 private:
  uint8_t* mem_;
};

TEST(FindLoaderEvent, ScannerBranchesOnCraftedCode) {
  {
    SCOPED_TRACE("the pattern as expected");
    LoaderEventCode c;
    c.PutCall(2, 3, c.PutCallee(0x400, 0, c.Global(0x1234)));
    EXPECT_EQ(0x1234u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("no xor ecx,ecx");
    LoaderEventCode c;
    EXPECT_EQ(0u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("call pair 16 bytes after the xor: out of the search");
    LoaderEventCode c;
    c.PutCall(2, 16, c.PutCallee(0x400, 0, c.Global(0x1234)));
    EXPECT_EQ(0u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("call pair 15 bytes after the xor: the last place searched");
    LoaderEventCode c;
    c.PutCall(2, 15, c.PutCallee(0x400, 0, c.Global(0x1234)));
    EXPECT_EQ(0x1234u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("xor at the last scan offset");
    LoaderEventCode c;
    c.PutCall(47, 3, c.PutCallee(0x400, 0, c.Global(0x1234)));
    EXPECT_EQ(0x1234u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("one call without a second one five bytes later");
    LoaderEventCode c;
    c.PutCall(2, 3, c.PutCallee(0x400, 0, c.Global(0x1234)));
    // Offset 58 is where PutCall placed the second call opcode: scan start 48, xor at 2, gap 3,
    // then five more. Overwriting it leaves a lone call, which must not count as a candidate.
    c.fn()[48 + 5 + 5] = 0x90;
    EXPECT_EQ(0u, FindLoaderEventAt(c.fn()));
  }
  {
    SCOPED_TRACE("two candidates: the last offset's is used");
    LoaderEventCode c;
    uint8_t* global = c.Global(0x1234);
    uint8_t* empty = c.fn() + 0x800;  // no pattern there
    // The first candidate leads to filler and the second to the pattern, so the value is found.
    // With the two swapped the result is 0: the scanner does not fall back to an earlier candidate
    // when the last one has no pattern.
    c.PutCall(2, 3, empty);
    c.PutCall(20, 3, c.PutCallee(0x400, 0, global));
    EXPECT_EQ(0x1234u, FindLoaderEventAt(c.fn()));
    LoaderEventCode d;
    d.PutCall(2, 3, d.PutCallee(0x400, 0, d.Global(0x1234)));
    d.PutCall(20, 3, d.fn() + 0x800);
    EXPECT_EQ(0u, FindLoaderEventAt(d.fn()));
  }
  {
    SCOPED_TRACE("pattern at the last window offset, then one past it");
    LoaderEventCode c;
    c.PutCall(2, 3, c.PutCallee(0x400, 31, c.Global(0x1234)));
    EXPECT_EQ(0x1234u, FindLoaderEventAt(c.fn()));
    LoaderEventCode d;
    d.PutCall(2, 3, d.PutCallee(0x400, 32, d.Global(0x1234)));
    EXPECT_EQ(0u, FindLoaderEventAt(d.fn()));
  }
  {
    SCOPED_TRACE("call or global in unreadable memory, scan running off the end");
    LoaderEventCode c;
    c.PutCall(2, 3, c.Reserved());
    EXPECT_EQ(0u, FindLoaderEventAt(c.fn()));
    LoaderEventCode d;
    d.PutCall(2, 3, d.PutCallee(0x400, 0, d.Reserved()));
    EXPECT_EQ(0u, FindLoaderEventAt(d.fn()));
    LoaderEventCode e;
    DWORD old;
    VirtualProtect(e.fn() + 0x1000, 0x1000, PAGE_NOACCESS, &old);
    // Starts 60 bytes before the unreadable page. The scan range begins 48 bytes in, so only 12
    // bytes of it can be read before the scan has to stop.
    EXPECT_EQ(0u, FindLoaderEventAt(e.fn() + 0x1000 - 60));
    EXPECT_EQ(0u, FindLoaderEventAt(nullptr));
  }
}

// Whatever code the scanner is pointed at, it reads only readable memory.
TEST(FindLoaderEvent, ScannerNeverFaultsOnAnyNtdllExport) {
  const BYTE* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(L"ntdll.dll"));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  int found = 0;
  // Walks the function table instead of the names, so exports without a name, data and forwards
  // are scanned as well. Zero entries are unused ordinals. There is no expectation on the count;
  // the test passes by finishing without a fault.
  for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
    if (functions[i] && FindLoaderEventAt(base + functions[i]) != 0) ++found;
  }
  printf("ntdll exports scanned: %lu, with a candidate: %d\n", exp->NumberOfFunctions, found);
}

TEST(FindLoaderEvent, OnThisSystemItIsZeroOrARealHandle) {
  const uintptr_t event = FindLoaderEvent();
  printf("loader event: %#llx\n", static_cast<unsigned long long>(event));
  // Zero is an accepted answer, meaning that the pattern was not found on this system. Any other
  // value must be an open handle of this process, since GetHandleInformation fails otherwise.
  if (event != 0) {
    DWORD flags;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(event), &flags));
  }
  EXPECT_EQ(event, FindLoaderEvent());
}

}  // namespace
