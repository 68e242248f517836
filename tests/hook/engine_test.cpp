// The transaction API on crafted code and on the real system functions that
// the module patches.
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "hook/framework/engine/detour.h"
#include "hook/framework/engine/thread_freeze.h"
#include "counting_detour.h"

namespace {

// Executable scratch memory for crafted functions.
class CodePage {
 public:
  explicit CodePage(size_t pages = 1) {
    base_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 4096 * pages, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    memset(base_, 0xCC, 4096 * pages);
  }
  ~CodePage() { VirtualFree(base_, 0, MEM_RELEASE); }
  uint8_t* Put(size_t offset, const void* code, size_t size) {
    memcpy(base_ + offset, code, size);
    FlushInstructionCache(GetCurrentProcess(), base_ + offset, size);
    return base_ + offset;
  }
  uint8_t* base() { return base_; }

 private:
  uint8_t* base_;
};

LONG AttachInTransaction(void** pointer, void* detour) {
  LONG e = DetourTransactionBegin();
  if (e != NO_ERROR) return e;
  if ((e = DetourUpdateThread(GetCurrentThread())) != NO_ERROR || (e = DetourAttach(pointer, detour)) != NO_ERROR) {
    DetourTransactionAbort();
    return e;
  }
  return DetourTransactionCommit();
}

LONG DetachInTransaction(void** pointer, void* detour) {
  LONG e = DetourTransactionBegin();
  if (e != NO_ERROR) return e;
  if ((e = DetourDetach(pointer, detour)) != NO_ERROR) {
    DetourTransactionAbort();
    return e;
  }
  return DetourTransactionCommit();
}

void* Export(const wchar_t* module, const char* name) {
  HMODULE m = LoadLibraryW(module);
  return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

// mov eax, 0x1234 ; ret
const uint8_t kReturns1234[] = {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3};
int CallInt(void* f) { return reinterpret_cast<int (*)()>(f)(); }

TEST(DetourTransaction, OneOpenTransactionPerProcess) {
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionBegin());
  LONG otherBegin = 0, otherAbort = 0;
  std::thread other([&] {
    otherBegin = DetourTransactionBegin();
    otherAbort = DetourTransactionAbort();
  });
  other.join();
  EXPECT_EQ(ERROR_INVALID_OPERATION, otherBegin);
  EXPECT_EQ(ERROR_INVALID_OPERATION, otherAbort);  // not the owner: the transaction stays open
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionBegin());
  EXPECT_EQ(NO_ERROR, DetourTransactionAbort());
  EXPECT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(NO_ERROR, DetourTransactionCommit());  // empty commit succeeds and closes
  EXPECT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(NO_ERROR, DetourTransactionAbort());
}

TEST(DetourTransaction, CallsOutsideATransactionFail) {
  void* p = Export(L"kernelbase.dll", "MoveFileExW");
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourUpdateThread(GetCurrentThread()));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourAttach(&p, p));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourDetach(&p, p));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionCommit());
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionAbort());
}

TEST(DetourTransaction, NothingChangesBeforeCommitAndAbortDropsIt) {
  CodePage page;
  uint8_t* target = page.Put(0, kReturns1234, sizeof(kReturns1234));
  CountingDetour* d = CountingDetour::Create(target);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  ASSERT_EQ(NO_ERROR, DetourAttach(&d->real, d->Entry()));
  EXPECT_EQ(target, d->real);
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  EXPECT_EQ(0x1234, CallInt(target));
  EXPECT_EQ(0, d->calls);
  ASSERT_EQ(NO_ERROR, DetourTransactionAbort());
  EXPECT_EQ(target, d->real);
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  // Aborted: a new transaction opens and the same target attaches.
  ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
  EXPECT_EQ(0x1234, CallInt(target));
  EXPECT_EQ(1, d->calls);
  EXPECT_EQ(0x1234, CallInt(d->real));
  EXPECT_EQ(1, d->calls);
  ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  EXPECT_EQ(target, d->real);
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  CountingDetour::Destroy(d);
}

TEST(DetourTransaction, FailedAttachPoisonsTheCommitAndLeavesNothingOpen) {
  CodePage page;
  uint8_t* good = page.Put(0, kReturns1234, sizeof(kReturns1234));
  const uint8_t tooShort[] = {0x31, 0xC0, 0xC3};  // xor eax,eax ; ret
  uint8_t* bad = page.Put(64, tooShort, sizeof(tooShort));
  CountingDetour* d1 = CountingDetour::Create(good);
  CountingDetour* d2 = CountingDetour::Create(bad);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(NO_ERROR, DetourAttach(&d1->real, d1->Entry()));
  EXPECT_EQ(ERROR_INVALID_BLOCK, DetourAttach(&d2->real, d2->Entry()));
  EXPECT_EQ(ERROR_INVALID_BLOCK, DetourTransactionCommit());
  EXPECT_EQ(good, d1->real);
  EXPECT_EQ(0, memcmp(good, kReturns1234, sizeof(kReturns1234)));
  EXPECT_EQ(NO_ERROR, AttachInTransaction(&d1->real, d1->Entry()));
  EXPECT_EQ(NO_ERROR, DetachInTransaction(&d1->real, d1->Entry()));
  CountingDetour::Destroy(d1);
  CountingDetour::Destroy(d2);
}

TEST(DetourTransaction, InvalidArgumentsAndForeignDetach) {
  CodePage page;
  uint8_t* target = page.Put(0, kReturns1234, sizeof(kReturns1234));
  void* p = target;
  void* null = nullptr;
  static int data;  // not code
  void* notCode = &data;
  struct Case {
    LONG (*op)(void**, void*);
    void** pointer;
    void* detour;
    LONG expected;
  } cases[] = {
      {DetourAttach, nullptr, target, ERROR_INVALID_HANDLE},
      {DetourAttach, &null, target, ERROR_INVALID_HANDLE},
      {DetourAttach, &p, nullptr, ERROR_INVALID_HANDLE},
      {DetourDetach, &p, target, ERROR_INVALID_BLOCK},  // not a hook of ours
      {DetourAttach, &notCode, target, ERROR_INVALID_BLOCK},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    EXPECT_EQ(c.expected, c.op(c.pointer, c.detour));
    EXPECT_EQ(c.expected, DetourTransactionCommit());
  }
  EXPECT_EQ(target, p);
}

TEST(DetourTransaction, OneChangePerTargetInATransaction) {
  CodePage page;
  uint8_t* target = page.Put(0, kReturns1234, sizeof(kReturns1234));
  CountingDetour* a = CountingDetour::Create(target);
  CountingDetour* b = CountingDetour::Create(target);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(NO_ERROR, DetourAttach(&a->real, a->Entry()));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourAttach(&b->real, b->Entry()));
  EXPECT_EQ(ERROR_INVALID_OPERATION, DetourTransactionCommit());
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  EXPECT_EQ(target, a->real);
  CountingDetour::Destroy(a);
  CountingDetour::Destroy(b);
}

// Every alignment of the five patched bytes has a safe way to write them
// (one 8-byte store, one 16-byte store, or the spin sequence), except a
// target on the last byte of a quadword.
TEST(DetourTransaction, PatchAlignmentDecidesAcceptance) {
  const struct {
    size_t offset;
    bool accepted;
  } cases[] = {{0, true}, {3, true}, {4, true}, {7, true}, {9, true}, {11, true},
               {12, true}, {14, true}, {15, false}};
  for (const auto& c : cases) {
    CodePage page;
    uint8_t* target = page.Put(0x100 + c.offset, kReturns1234, sizeof(kReturns1234));
    CountingDetour* d = CountingDetour::Create(target);
    const LONG e = AttachInTransaction(&d->real, d->Entry());
    EXPECT_EQ(c.accepted ? NO_ERROR : ERROR_INVALID_BLOCK, e) << "offset " << c.offset;
    EXPECT_EQ(0x1234, CallInt(target));
    EXPECT_EQ(c.accepted ? 1 : 0, d->calls) << "offset " << c.offset;
    if (e == NO_ERROR) {
      EXPECT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    }
    EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
    CountingDetour::Destroy(d);
  }
}

TEST(DetourTransaction, ReattachReusesTheTrampoline) {
  CodePage page;
  uint8_t* target = page.Put(0, kReturns1234, sizeof(kReturns1234));
  CountingDetour* d = CountingDetour::Create(target);
  void* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
    if (i == 0) first = d->real;
    EXPECT_EQ(first, d->real);
    EXPECT_EQ(0x1234, CallInt(target));
    ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  }
  EXPECT_EQ(3, d->calls);
  CountingDetour::Destroy(d);
}

TEST(DetourTransaction, ChainedHooksOnOneTarget) {
  CodePage page;
  uint8_t* target = page.Put(0, kReturns1234, sizeof(kReturns1234));
  CountingDetour* inner = CountingDetour::Create(target);
  ASSERT_EQ(NO_ERROR, AttachInTransaction(&inner->real, inner->Entry()));
  CountingDetour* outer = CountingDetour::Create(target);  // copies the first hook's jump
  ASSERT_EQ(NO_ERROR, AttachInTransaction(&outer->real, outer->Entry()));
  EXPECT_EQ(0x1234, CallInt(target));
  EXPECT_EQ(1, outer->calls);
  EXPECT_EQ(1, inner->calls);
  ASSERT_EQ(NO_ERROR, DetachInTransaction(&outer->real, outer->Entry()));
  ASSERT_EQ(NO_ERROR, DetachInTransaction(&inner->real, inner->Entry()));
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  CountingDetour::Destroy(inner);
  CountingDetour::Destroy(outer);
}

// ---- Other threads during a commit -------------------------------------------

// A function that ends its thread with the count in eax as the exit code:
//   +0 xor eax,eax   +2 inc eax   +4 inc eax   +6 inc eax   then ExitThread(eax).
// The patch copies the first three instructions (6 bytes); a thread that
// stops at +2 or +4 is between two of them.
struct CountingExit {
  uint8_t* at;
  static const size_t kCopied = 6;
  explicit CountingExit(uint8_t* where) : at(where) {
    uint8_t code[] = {
        0x31, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0,  // xor eax,eax ; inc eax x3
        0x48, 0x83, 0xE4, 0xF0,                          // and rsp,-16
        0x48, 0x83, 0xEC, 0x20,                          // sub rsp,32
        0x89, 0xC1,                                      // mov ecx,eax
        0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,              // mov rax, ExitThread
        0xFF, 0xD0,                                      // call rax
    };
    void* exitThread = Export(L"kernel32.dll", "ExitThread");
    memcpy(code + 20, &exitThread, 8);
    memcpy(at, code, sizeof(code));
    FlushInstructionCache(GetCurrentProcess(), at, sizeof(code));
  }
  // The exit code of a thread that starts at +offset with eax = 0.
  static DWORD Expected(size_t offset) { return offset <= 2 ? 3 : offset == 4 ? 2 : 1; }
};

// A thread that a crash ends with this code instead of the whole program.
const DWORD kCrashed = 0xDEAD;
volatile DWORD g_crashableThread;
LONG CALLBACK EndCrashedThread(EXCEPTION_POINTERS*) {
  if (GetCurrentThreadId() == g_crashableThread) ExitThread(kCrashed);
  return EXCEPTION_CONTINUE_SEARCH;
}

// A thread parked on a "jmp $" that the test stops and sends anywhere.
class ParkedThread {
 public:
  explicit ParkedThread(CodePage& page) {
    static const uint8_t kSpin[] = {0xEB, 0xFE};
    spin_ = page.Put(0xF00, kSpin, sizeof(kSpin));
    handle_ = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(spin_), nullptr, 0, &id_);
    g_crashableThread = id_;
    veh_ = AddVectoredExceptionHandler(1, EndCrashedThread);
  }
  ~ParkedThread() {
    if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) TerminateThread(handle_, 0);
    WaitForSingleObject(handle_, 5000);
    RemoveVectoredExceptionHandler(veh_);
    g_crashableThread = 0;
    CloseHandle(handle_);
  }
  // Stops the thread and makes it go on at `at` with rax = 0 once resumed.
  // It is moved only once it is seen in the spin: a thread that has not
  // started yet would overwrite the moved context with its start.
  bool StopAt(const void* at) {
    for (int tries = 0; tries < 1000; ++tries) {
      if (SuspendThread(handle_) == static_cast<DWORD>(-1)) return false;
      alignas(16) CONTEXT ctx = {};
      ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
      if (!GetThreadContext(handle_, &ctx)) return false;
      if (ctx.Rip == reinterpret_cast<DWORD64>(spin_)) {
        ctx.Rip = reinterpret_cast<DWORD64>(at);
        ctx.Rax = 0;
        return SetThreadContext(handle_, &ctx) != FALSE;
      }
      ResumeThread(handle_);
      Sleep(5);
    }
    return false;
  }
  uintptr_t Rip() {
    alignas(16) CONTEXT ctx = {};
    ctx.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(handle_, &ctx) ? static_cast<uintptr_t>(ctx.Rip) : 0;
  }
  // Resumes it and returns its exit code.
  DWORD Finish() {
    ResumeThread(handle_);
    if (WaitForSingleObject(handle_, 10000) != WAIT_OBJECT_0) return 0xFFFFFFFF;
    DWORD code = 0;
    GetExitCodeThread(handle_, &code);
    return code;
  }
  HANDLE handle() const { return handle_; }
  DWORD id() const { return id_; }

 private:
  uint8_t* spin_;
  HANDLE handle_;
  DWORD id_ = 0;
  void* veh_;
};

// No thread is enlisted: the commit finds the stopped thread by itself, and
// one that stopped between two copied instructions goes on in the trampoline
// (attach) or back in the target (detach).
TEST(DetourThreads, ThreadStoppedAtEveryInstructionOfTheEntryIsMoved) {
  const size_t kOffsets[] = {0, 2, 4, CountingExit::kCopied};
  for (size_t offset : kOffsets) {
    SCOPED_TRACE(testing::Message() << "attach, thread at +" << offset);
    CodePage page;
    CountingExit f(page.base() + 0x100);
    CountingDetour* d = CountingDetour::Create(f.at);
    ParkedThread t(page);
    ASSERT_TRUE(t.StopAt(f.at + offset));
    ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
    const bool between = offset > 0 && offset < CountingExit::kCopied;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(between ? static_cast<uint8_t*>(d->real) + offset : f.at + offset),
              t.Rip());
    EXPECT_EQ(CountingExit::Expected(offset), t.Finish());
    EXPECT_EQ(offset == 0 ? 1 : 0, d->calls);
    ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    CountingDetour::Destroy(d);
  }
  for (size_t offset : kOffsets) {
    if (offset == CountingExit::kCopied) continue;  // the trampoline's jump back
    SCOPED_TRACE(testing::Message() << "detach, thread in the trampoline at +" << offset);
    CodePage page;
    CountingExit f(page.base() + 0x100);
    CountingDetour* d = CountingDetour::Create(f.at);
    ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
    uint8_t* trampoline = static_cast<uint8_t*>(d->real);
    ParkedThread t(page);
    ASSERT_TRUE(t.StopAt(trampoline + offset));
    ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    // Instruction starts after the first go back; the first stays (the
    // trampoline is never freed and leads back to the target).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(offset == 0 ? trampoline : f.at + offset), t.Rip());
    EXPECT_EQ(CountingExit::Expected(offset), t.Finish());
    CountingDetour::Destroy(d);
  }
}

// Protections of each page are what they were before the commit, also when
// two targets share a page.
DWORD ProtectionOf(const void* p) {
  MEMORY_BASIC_INFORMATION mbi = {};
  VirtualQuery(p, &mbi, sizeof(mbi));
  return mbi.Protect;
}

TEST(DetourThreads, TwoTargetsOnOnePageKeepThePageProtection) {
  CodePage page;
  uint8_t* f = page.Put(0x100, kReturns1234, sizeof(kReturns1234));
  uint8_t* g = page.Put(0x300, kReturns1234, sizeof(kReturns1234));
  DWORD old;
  ASSERT_TRUE(VirtualProtect(page.base(), 4096, PAGE_EXECUTE_READ, &old));
  CountingDetour* df = CountingDetour::Create(f);
  CountingDetour* dg = CountingDetour::Create(g);
  for (bool attach : {true, false}) {
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    ASSERT_EQ(NO_ERROR, attach ? DetourAttach(&df->real, df->Entry()) : DetourDetach(&df->real, df->Entry()));
    ASSERT_EQ(NO_ERROR, attach ? DetourAttach(&dg->real, dg->Entry()) : DetourDetach(&dg->real, dg->Entry()));
    ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
    EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), ProtectionOf(f)) << (attach ? "attach" : "detach");
    EXPECT_EQ(0x1234, CallInt(f));
    EXPECT_EQ(1, df->calls);
  }
  VirtualProtect(page.base(), 4096, PAGE_EXECUTE_READWRITE, &old);
  CountingDetour::Destroy(df);
  CountingDetour::Destroy(dg);
}

// A window that crosses into the next page (the spin write at page offset
// 0xFFC) next to another target on the first page, queued in either order:
// each page has its own protection again after attach and after detach.
TEST(DetourThreads, WindowAcrossAPageBoundaryKeepsEachPagesProtection) {
  const struct {
    DWORD first, second;
  } protections[] = {{PAGE_EXECUTE_READ, PAGE_EXECUTE_READ},
                     {PAGE_EXECUTE_READ, PAGE_EXECUTE_READWRITE},
                     {PAGE_EXECUTE_READWRITE, PAGE_EXECUTE_READ}};
  for (const auto& p : protections) {
    for (bool crossingFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << "pages 0x" << p.first << "/0x" << p.second
                                      << (crossingFirst ? ", crossing target queued first" : ""));
      CodePage page(2);
      uint8_t* f = page.Put(0x100, kReturns1234, sizeof(kReturns1234));
      uint8_t* g = page.Put(0xFFC, kReturns1234, sizeof(kReturns1234));  // ends in the second page
      uint8_t* second = page.base() + 4096;
      DWORD old;
      ASSERT_TRUE(VirtualProtect(page.base(), 4096, p.first, &old));
      ASSERT_TRUE(VirtualProtect(second, 4096, p.second, &old));
      CountingDetour* df = CountingDetour::Create(f);
      CountingDetour* dg = CountingDetour::Create(g);
      CountingDetour* order[2] = {crossingFirst ? dg : df, crossingFirst ? df : dg};
      for (bool attach : {true, false}) {
        ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
        for (CountingDetour* d : order) {
          ASSERT_EQ(NO_ERROR, attach ? DetourAttach(&d->real, d->Entry()) : DetourDetach(&d->real, d->Entry()));
        }
        ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
        EXPECT_EQ(p.first, ProtectionOf(page.base())) << (attach ? "attach" : "detach");
        EXPECT_EQ(p.second, ProtectionOf(second)) << (attach ? "attach" : "detach");
        EXPECT_EQ(0x1234, CallInt(f));
        EXPECT_EQ(0x1234, CallInt(g));
      }
      EXPECT_EQ(1, df->calls);
      EXPECT_EQ(1, dg->calls);
      VirtualProtect(page.base(), 8192, PAGE_EXECUTE_READWRITE, &old);
      CountingDetour::Destroy(df);
      CountingDetour::Destroy(dg);
    }
  }
}

// A commit that fails after it has stopped the threads and written the
// patches leaves every target, pointer and protection as it was: here a
// thread stopped in the middle of a copied instruction, where no trampoline
// instruction starts, cannot be moved.
TEST(DetourThreads, CommitThatFailsHalfWayChangesNothing) {
  CodePage page;
  CountingExit f(page.base() + 0x100);
  uint8_t* g = page.Put(0x300, kReturns1234, sizeof(kReturns1234));
  uint8_t fBefore[16], gBefore[16];
  memcpy(fBefore, f.at, sizeof(fBefore));
  memcpy(gBefore, g, sizeof(gBefore));
  ParkedThread t(page);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(page.base(), 4096, PAGE_EXECUTE_READ, &old));
  CountingDetour* dg = CountingDetour::Create(g);
  CountingDetour* df = CountingDetour::Create(f.at);
  ASSERT_TRUE(t.StopAt(f.at + 1));
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  ASSERT_EQ(NO_ERROR, DetourAttach(&dg->real, dg->Entry()));
  ASSERT_EQ(NO_ERROR, DetourAttach(&df->real, df->Entry()));
  EXPECT_EQ(ERROR_INVALID_BLOCK, DetourTransactionCommit());
  EXPECT_EQ(0, memcmp(fBefore, f.at, sizeof(fBefore)));
  EXPECT_EQ(0, memcmp(gBefore, g, sizeof(gBefore)));
  EXPECT_EQ(static_cast<void*>(f.at), df->real);
  EXPECT_EQ(static_cast<void*>(g), dg->real);
  EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), ProtectionOf(g));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(f.at + 1), t.Rip());
  // Nothing is left open and the same attach succeeds once the thread is gone.
  TerminateThread(t.handle(), 0);
  WaitForSingleObject(t.handle(), 5000);
  EXPECT_EQ(NO_ERROR, AttachInTransaction(&dg->real, dg->Entry()));
  EXPECT_EQ(0x1234, CallInt(g));
  EXPECT_EQ(1, dg->calls);
  EXPECT_EQ(NO_ERROR, DetachInTransaction(&dg->real, dg->Entry()));
  VirtualProtect(page.base(), 4096, PAGE_EXECUTE_READWRITE, &old);
  CountingDetour::Destroy(df);
  CountingDetour::Destroy(dg);
}

// An enlisted thread that cannot be stopped or read fails the commit, which
// then changes nothing; one that has exited is no obstacle.
TEST(DetourThreads, EnlistedThreadThatCannotBeStoppedOrReadFailsTheCommit) {
  const struct {
    const char* what;
    DWORD access;
    LONG expected;
  } cases[] = {
      {"no right to suspend", THREAD_QUERY_LIMITED_INFORMATION, ERROR_ACCESS_DENIED},
      {"no right to read the context", THREAD_QUERY_LIMITED_INFORMATION | THREAD_SUSPEND_RESUME,
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CodePage page;
    uint8_t* target = page.Put(0x100, kReturns1234, sizeof(kReturns1234));
    CountingDetour* d = CountingDetour::Create(target);
    ParkedThread t(page);
    HANDLE limited = OpenThread(c.access, FALSE, t.id());
    ASSERT_NE(nullptr, limited);
    ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
    ASSERT_EQ(NO_ERROR, DetourUpdateThread(limited));
    ASSERT_EQ(NO_ERROR, DetourAttach(&d->real, d->Entry()));
    EXPECT_EQ(c.expected, DetourTransactionCommit());
    EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
    EXPECT_EQ(static_cast<void*>(target), d->real);
    EXPECT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));  // nothing was left open
    EXPECT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    CloseHandle(limited);
    CountingDetour::Destroy(d);
  }
  // An exited thread, and a handle that is no thread at all.
  CodePage page;
  uint8_t* target = page.Put(0x100, kReturns1234, sizeof(kReturns1234));
  CountingDetour* d = CountingDetour::Create(target);
  HANDLE gone = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
  WaitForSingleObject(gone, INFINITE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  EXPECT_EQ(ERROR_INVALID_HANDLE, DetourUpdateThread(event));
  ASSERT_EQ(NO_ERROR, DetourTransactionAbort());
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  ASSERT_EQ(NO_ERROR, DetourUpdateThread(gone));
  ASSERT_EQ(NO_ERROR, DetourAttach(&d->real, d->Entry()));
  EXPECT_EQ(NO_ERROR, DetourTransactionCommit());
  EXPECT_EQ(0x1234, CallInt(target));
  EXPECT_EQ(1, d->calls);
  EXPECT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  CloseHandle(gone);
  CloseHandle(event);
  CountingDetour::Destroy(d);
}

// A freeze that keeps failing for a reason more room cannot mend (here an
// enlisted thread it may not suspend) keeps its room as it is: freeze after
// freeze fails with that reason, never with the memory the room took.
TEST(DetourThreads, AFreezeFailingAgainAndAgainKeepsItsRoom) {
  HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE waiting = CreateThread(
      nullptr, 0, [](void* e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE); }, idle, 0,
      &id);
  ASSERT_NE(nullptr, waiting);
  HANDLE limited = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  ASSERT_NE(nullptr, limited);
  {
    CThreadFreeze freeze;
    for (int round = 0; round < 8; ++round) {
      ASSERT_EQ(ERROR_ACCESS_DENIED, freeze.Freeze(&limited, 1)) << "round " << round;
      EXPECT_EQ(0u, freeze.Count());
    }
    ASSERT_EQ(NO_ERROR, freeze.Freeze(nullptr, 0));
    freeze.Thaw();
  }
  SetEvent(idle);
  WaitForSingleObject(waiting, INFINITE);
  CloseHandle(limited);
  CloseHandle(waiting);
  CloseHandle(idle);
}

// A thread that one freeze stopped because it was enlisted is stopped by
// the next freeze too, without being enlisted: the walk goes on only past
// threads it has seen, and a thread made after it must not hide it.
TEST(DetourThreads, AThreadEnlistedOnceIsStoppedByLaterFreezes) {
  HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto wait = [](void* e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE); };
  DWORD enlistedId = 0;
  HANDLE enlisted = CreateThread(nullptr, 0, wait, idle, 0, &enlistedId);
  HANDLE later = CreateThread(nullptr, 0, wait, idle, 0, nullptr);
  ASSERT_NE(nullptr, enlisted);
  ASSERT_NE(nullptr, later);
  {
    CThreadFreeze freeze;
    for (int round = 0; round < 3; ++round) {
      const size_t count = round == 0 ? 1 : 0;
      ASSERT_EQ(NO_ERROR, freeze.Freeze(&enlisted, count)) << "round " << round;
      bool stopped = false;
      for (size_t i = 0; i < freeze.Count(); ++i) stopped |= freeze.Thread(i).id == enlistedId;
      freeze.Thaw();
      EXPECT_TRUE(stopped) << "round " << round;
    }
  }
  SetEvent(idle);
  for (HANDLE h : {enlisted, later}) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  CloseHandle(idle);
}

// A loop whose head lies inside the bytes the jump replaces would run into
// the middle of the jump, and so would a thread that is inside the callee of
// a call among those bytes when the commit runs, once it returns: such an
// entry is refused, and one whose branches only reach the entry itself or
// code after the copied bytes, or whose call is the last copied
// instruction, is accepted.
TEST(DetourTransaction, CodeComingBackIntoThePatchedBytesIsRefused) {
  const struct {
    const char* what;
    std::vector<uint8_t> code;
    LONG expected;
  } cases[] = {
      // xor eax,eax ; L: add eax,ecx ; dec edx ; jnz L ; ret
      {"loop head at +2", {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0x75, 0xFA, 0xC3}, ERROR_INVALID_BLOCK},
      // xor ; add ; dec ; je +2 (over the jmp) ; jmp out ; L2: jmp back to +2
      {"back edge reached past an unconditional jump",
       {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0x74, 0x02, 0xEB, 0x02, 0xEB, 0xF6, 0xC3},
       ERROR_INVALID_BLOCK},
      // xor ; add ; dec ; jnz to +0 (the entry itself) ; ret
      {"loop back to the entry", {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0x75, 0xF8, 0xC3}, NO_ERROR},
      // xor ; add ; dec ; L: dec ecx ; jnz L ; ret
      {"loop after the copied bytes", {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0xFF, 0xC9, 0x75, 0xFC, 0xC3}, NO_ERROR},
      // call rcx ; add rsp,28h ; ret
      {"call that returns to +2", {0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3}, ERROR_INVALID_BLOCK},
      // xor eax,eax ; call +0 ; ret
      {"relative call that returns to +7", {0x31, 0xC0, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3}, NO_ERROR},
      // sub rsp,28h ; call rcx ; add rsp,28h ; ret
      {"call as the last copied instruction", {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3},
       NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CodePage page;
    uint8_t* target = page.Put(0x100, c.code.data(), c.code.size());
    CountingDetour* d = CountingDetour::Create(target);
    EXPECT_EQ(c.expected, AttachInTransaction(&d->real, d->Entry()));
    if (c.expected == NO_ERROR) {
      EXPECT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    }
    EXPECT_EQ(0, memcmp(target, c.code.data(), c.code.size()));
    CountingDetour::Destroy(d);
  }
}

// ---- The system functions the module patches -------------------------------

// The same program also runs with Wine reporting Windows 10; say which one ran.
TEST(DetourRealTargets, ReportsTheWindowsVersionItRunsUnder) {
  typedef LONG(NTAPI * RtlGetVersionFn)(OSVERSIONINFOW*);
  auto getVersion = reinterpret_cast<RtlGetVersionFn>(Export(L"ntdll.dll", "RtlGetVersion"));
  OSVERSIONINFOW v = {sizeof(v)};
  ASSERT_EQ(0, getVersion(&v));
  printf("running under Windows %lu.%lu build %lu\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  char expected[16] = {};
  if (GetEnvironmentVariableA("TOLMAR_WINVER", expected, sizeof(expected)) && strcmp(expected, "win10") == 0) {
    EXPECT_EQ(10u, v.dwMajorVersion);
  }
}

const wchar_t kMissingA[] = L"C:\\tolmar_hook_missing_a.txt";
const wchar_t kMissingB[] = L"C:\\tolmar_hook_missing_b.txt";
const DWORD kSentinel = 0x2BADF00D;

template <typename F>
F As(void* f) {
  return reinterpret_cast<F>(f);
}

#define TYPED(fn) As<decltype(&fn)>(f)

uint64_t CallMoveFileExW(void* f) { return TYPED(MoveFileExW)(kMissingA, kMissingB, 0); }
uint64_t CallMoveFileW(void* f) { return TYPED(MoveFileW)(kMissingA, kMissingB); }
uint64_t CallDeleteFileW(void* f) { return TYPED(DeleteFileW)(kMissingA); }
uint64_t CallCopyFileW(void* f) { return TYPED(CopyFileW)(kMissingA, kMissingB, TRUE); }
uint64_t CallCopyFile2(void* f) { return static_cast<uint32_t>(TYPED(CopyFile2)(kMissingA, kMissingB, nullptr)); }
uint64_t CallCreateFileW(void* f) {
  return reinterpret_cast<uint64_t>(
      TYPED(CreateFileW)(kMissingA, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}
uint64_t CallCloseHandle(void* f) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(kSentinel);
  return TYPED(CloseHandle)(event);
}
typedef NTSTATUS(NTAPI* NtCreateFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* NtCloseFn)(HANDLE);
typedef NTSTATUS(NTAPI* LdrLoadDllFn)(PWSTR, PULONG, PUNICODE_STRING, PHANDLE);
uint64_t CallNtCreateFile(void* f) {
  wchar_t path[] = L"\\??\\C:\\tolmar_hook_missing_a.txt";
  UNICODE_STRING name = {static_cast<USHORT>(wcslen(path) * 2), static_cast<USHORT>(sizeof(path)), path};
  OBJECT_ATTRIBUTES oa = {};
  oa.Length = sizeof(oa);
  oa.ObjectName = &name;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK iosb;
  HANDLE h = nullptr;
  SetLastError(kSentinel);
  return static_cast<uint32_t>(As<NtCreateFileFn>(f)(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                                                     FILE_SHARE_READ, FILE_OPEN, 0x20 /*synchronous*/, nullptr, 0));
}
uint64_t CallNtClose(void* f) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(kSentinel);
  return static_cast<uint32_t>(As<NtCloseFn>(f)(event));
}
uint64_t CallLdrLoadDll(void* f) {
  wchar_t dll[] = L"tolmar_hook_missing.dll";
  UNICODE_STRING name = {static_cast<USHORT>(wcslen(dll) * 2), static_cast<USHORT>(sizeof(dll)), dll};
  HANDLE h = nullptr;
  return static_cast<uint32_t>(As<LdrLoadDllFn>(f)(nullptr, nullptr, &name, &h));
}
uint64_t CallRegisterClassW(void* f) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TolmarHookProbeClass";  // registered by the warm-up call
  SetLastError(kSentinel);
  return TYPED(RegisterClassW)(&wc);
}
uint64_t CallShellExecuteExW(void* f) {
  SHELLEXECUTEINFOW sei = {};
  sei.cbSize = sizeof(sei);
  sei.fMask = SEE_MASK_FLAG_NO_UI;
  sei.lpFile = L"C:\\tolmar_hook_missing.exe";
  sei.nShow = SW_HIDE;
  SetLastError(kSentinel);
  return TYPED(ShellExecuteExW)(&sei);
}
uint64_t CallCreateProcessW(void* f) {
  STARTUPINFOW si = {sizeof(si)};
  PROCESS_INFORMATION pi = {};
  wchar_t app[] = L"C:\\tolmar_hook_missing.exe";
  SetLastError(kSentinel);
  return TYPED(CreateProcessW)(app, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
}
uint64_t CallGetPrivateProfileStringW(void* f) {
  wchar_t buf[32];
  const DWORD n = TYPED(GetPrivateProfileStringW)(L"s", L"k", L"fallback", buf, 32, L"C:\\tolmar_hook_missing.ini");
  return (static_cast<uint64_t>(n) << 32) | (wcscmp(buf, L"fallback") == 0);
}
uint64_t CallDoDragDrop(void* f) {
  DWORD effect = 0;
  return static_cast<uint32_t>(TYPED(DoDragDrop)(nullptr, nullptr, DROPEFFECT_COPY, &effect));
}
uint64_t CallOleSetClipboard(void* f) { return static_cast<uint32_t>(TYPED(OleSetClipboard)(nullptr)); }
uint64_t CallRegisterDragDrop(void* f) { return static_cast<uint32_t>(TYPED(RegisterDragDrop)(nullptr, nullptr)); }
uint64_t CallDragQueryFileW(void* f) { return TYPED(DragQueryFileW)(nullptr, 0xFFFFFFFF, nullptr, 0); }
uint64_t CallOleGetClipboard(void* f) {
  IDataObject* data = nullptr;
  return static_cast<uint32_t>(TYPED(OleGetClipboard)(&data));
}
uint64_t CallGetClipboardData(void* f) { return reinterpret_cast<uint64_t>(TYPED(GetClipboardData)(CF_UNICODETEXT)); }
uint64_t CallGetOpenFileNameW(void* f) {
  OPENFILENAMEW ofn = {};  // lStructSize 0: refused before any window
  SetLastError(kSentinel);
  return TYPED(GetOpenFileNameW)(&ofn);
}
// The folder dialog closes itself as soon as it is up.
int g_folderDialogsShown;
int CALLBACK CancelWhenShown(HWND dialog, UINT message, LPARAM, LPARAM) {
  if (message == BFFM_INITIALIZED) {
    ++g_folderDialogsShown;
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  }
  return 0;
}
uint64_t CallSHBrowseForFolderW(void* f) {
  BROWSEINFOW bi = {};
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  bi.lpfn = CancelWhenShown;
  SetLastError(kSentinel);
  return reinterpret_cast<uint64_t>(TYPED(SHBrowseForFolderW)(&bi));
}
uint64_t CallShowWindow(void* f) { return TYPED(ShowWindow)(nullptr, SW_SHOW); }
uint64_t CallCreateWindowExW(void* f) {
  return reinterpret_cast<uint64_t>(TYPED(CreateWindowExW)(0, L"TolmarHookNoSuchClass", L"", 0, 0, 0, 1, 1, nullptr,
                                                           nullptr, GetModuleHandleW(nullptr), nullptr));
}

struct RealTarget {
  const wchar_t* module;
  const char* name;
  uint64_t (*call)(void* f);  // null: the function is attached and detached but not called
  bool mayBeMissing;
};

// The rows whose export this system has.
bool Present(const RealTarget& t) {
  if (Export(t.module, t.name)) return true;
  EXPECT_TRUE(t.mayBeMissing) << t.name;
  printf("%s: not exported here, skipped\n", t.name);
  return false;
}

const RealTarget kRealTargets[] = {
    {L"kernelbase.dll", "MoveFileExW", CallMoveFileExW},
    {L"kernel32.dll", "MoveFileExW", CallMoveFileExW},
    {L"kernel32.dll", "MoveFileW", CallMoveFileW},
    {L"kernel32.dll", "DeleteFileW", CallDeleteFileW},
    {L"kernel32.dll", "CopyFileW", CallCopyFileW},
    {L"kernel32.dll", "CopyFile2", CallCopyFile2, true},  // Windows 8 and later; Wine 8 lacks it
    {L"kernel32.dll", "CreateFileW", CallCreateFileW},
    {L"kernel32.dll", "CloseHandle", CallCloseHandle},
    {L"ntdll.dll", "NtCreateFile", CallNtCreateFile},
    {L"ntdll.dll", "NtClose", CallNtClose},
    {L"ntdll.dll", "LdrLoadDll", CallLdrLoadDll},
    {L"user32.dll", "RegisterClassW", CallRegisterClassW},
    {L"shell32.dll", "ShellExecuteExW", CallShellExecuteExW},
    {L"kernel32.dll", "CreateProcessW", CallCreateProcessW},
    {L"kernel32.dll", "GetPrivateProfileStringW", CallGetPrivateProfileStringW},
    {L"ole32.dll", "DoDragDrop", CallDoDragDrop},
    {L"ole32.dll", "OleSetClipboard", CallOleSetClipboard},
    {L"ole32.dll", "RegisterDragDrop", CallRegisterDragDrop},
    {L"shell32.dll", "DragQueryFileW", CallDragQueryFileW},
    {L"ole32.dll", "OleGetClipboard", CallOleGetClipboard},
    {L"user32.dll", "GetClipboardData", CallGetClipboardData},
    {L"comdlg32.dll", "GetOpenFileNameW", CallGetOpenFileNameW},
    {L"shell32.dll", "SHBrowseForFolderW", CallSHBrowseForFolderW},
    {L"user32.dll", "ShowWindow", CallShowWindow},
    {L"user32.dll", "CreateWindowExW", CallCreateWindowExW},
};

struct Outcome {
  uint64_t result;
  DWORD lastError;
  bool operator==(const Outcome& o) const { return result == o.result && lastError == o.lastError; }
};

Outcome RunTarget(const RealTarget& t, void* f) {
  SetLastError(kSentinel);
  const uint64_t r = t.call(f);
  return {r, GetLastError()};
}

TEST(DetourRealTargets, AttachCallThroughDetach) {
  for (const RealTarget& t : kRealTargets) {
    SCOPED_TRACE(t.name);
    if (!Present(t)) continue;
    void* target = Export(t.module, t.name);
    ASSERT_NE(nullptr, target);
    uint8_t before[32];
    memcpy(before, target, sizeof(before));
    Outcome reference = {};
    if (t.call) {
      RunTarget(t, target);  // warm-up: first-call state (class registration, lazy loads)
      reference = RunTarget(t, target);
    }
    CountingDetour* d = CountingDetour::Create(target);
    ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
    EXPECT_NE(target, d->real);
    EXPECT_EQ(0xE9, *static_cast<uint8_t*>(target));
    // The commit itself closes handles once every thread runs again, so the
    // close functions count those calls too: count from here.
    const LONG base = d->calls;
    if (t.call) {
      EXPECT_TRUE(RunTarget(t, target) == reference) << "hooked call";
      EXPECT_EQ(base + 1, d->calls);
      EXPECT_TRUE(RunTarget(t, d->real) == reference) << "trampoline call";
      EXPECT_EQ(base + 1, d->calls);
    }
    ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    EXPECT_EQ(target, d->real);
    EXPECT_EQ(0, memcmp(before, target, sizeof(before)));
    const LONG detached = d->calls;
    if (t.call) {
      EXPECT_TRUE(RunTarget(t, target) == reference) << "after detach";
      EXPECT_EQ(detached, d->calls);
    }
    CountingDetour::Destroy(d);
  }
  printf("folder dialogs shown and cancelled: %d\n", g_folderDialogsShown);
}

// All of them in one transaction, as a hook group attaches its table.
TEST(DetourRealTargets, OneTransactionForAll) {
  const size_t n = sizeof(kRealTargets) / sizeof(kRealTargets[0]);
  CountingDetour* d[n];
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  ASSERT_EQ(NO_ERROR, DetourUpdateThread(GetCurrentThread()));
  for (size_t i = 0; i < n; ++i) {
    d[i] = Present(kRealTargets[i]) ? CountingDetour::Create(Export(kRealTargets[i].module, kRealTargets[i].name))
                                    : nullptr;
    if (d[i]) {
      ASSERT_EQ(NO_ERROR, DetourAttach(&d[i]->real, d[i]->Entry())) << kRealTargets[i].name;
    }
  }
  ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
  for (size_t i = 0; i < n; ++i) {
    if (d[i] && kRealTargets[i].call) RunTarget(kRealTargets[i], Export(kRealTargets[i].module, kRealTargets[i].name));
  }
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  for (size_t i = 0; i < n; ++i) {
    if (!d[i]) continue;
    // The functions call one another (CreateFileW reaches NtCreateFile), so a
    // called row counts at least its own call.
    if (kRealTargets[i].call) {
      EXPECT_GE(d[i]->calls, 1) << kRealTargets[i].name;
    }
    ASSERT_EQ(NO_ERROR, DetourDetach(&d[i]->real, d[i]->Entry()));
  }
  ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
  for (size_t i = 0; i < n; ++i) {
    if (d[i]) CountingDetour::Destroy(d[i]);
  }
}

// ---- what other threads can see of a commit ------------------------------------

bool WritableCode(const void* page) {
  MEMORY_BASIC_INFORMATION mbi = {};
  if (!VirtualQuery(page, &mbi, sizeof(mbi))) return false;
  return (mbi.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Threads that spin until the object goes.
class BusyThreads {
 public:
  explicit BusyThreads(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] {
        volatile unsigned spins = 0;
        while (!stop_) ++spins;
      });
  }
  ~BusyThreads() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A thread that polls the target's page and its trampoline's during commits
// never finds either writable and executable: the protection changes only
// while every other thread is stopped.
TEST(DetourThreads, PagesAreNeverWritableAndExecutableWhileOtherThreadsRun) {
  uint8_t* target = static_cast<uint8_t*>(Export(L"kernelbase.dll", "MoveFileExW"));
  ASSERT_NE(nullptr, target);
  for (int busy : {0, 16}) {
    SCOPED_TRACE(testing::Message() << busy << " busy threads");
    BusyThreads spinning(busy);
    CountingDetour* d = CountingDetour::Create(target);
    std::atomic<bool> stop{false};
    std::atomic<const void*> trampoline{nullptr};
    long polls = 0, exposed = 0;
    std::thread poller([&] {
      while (!stop) {
        const void* t = trampoline;
        if (WritableCode(target) || (t && WritableCode(t))) ++exposed;
        ++polls;
      }
    });
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));
      trampoline = d->real;
      ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
    }
    stop = true;
    poller.join();
    EXPECT_GT(polls, 0);
    EXPECT_EQ(0, exposed) << "of " << polls << " polls";
    EXPECT_FALSE(WritableCode(target));
    CountingDetour::Destroy(d);
  }
}

// The reader thread of the freeze runs only these ntdll stubs while other
// threads are stopped: they are never patched. Their kernelbase forms are.
TEST(DetourTransaction, TheFreezeReadersOwnCallsAreNeverPatched) {
  for (const char* name : {"NtWaitForSingleObject", "NtSetEvent", "NtGetContextThread"}) {
    SCOPED_TRACE(name);
    void* stub = Export(L"ntdll.dll", name);
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(ERROR_INVALID_BLOCK, DetourCheckAttach(stub));
    CountingDetour* d = CountingDetour::Create(stub);
    EXPECT_EQ(ERROR_INVALID_BLOCK, AttachInTransaction(&d->real, d->Entry()));
    EXPECT_EQ(stub, d->real);
    CountingDetour::Destroy(d);
  }
  std::vector<CountingDetour*> hooks;
  for (const char* name : {"WaitForSingleObject", "SetEvent", "GetThreadContext"}) {
    hooks.push_back(CountingDetour::Create(Export(L"kernelbase.dll", name)));
    ASSERT_EQ(NO_ERROR, AttachInTransaction(&hooks.back()->real, hooks.back()->Entry())) << name;
  }
  for (size_t i = hooks.size(); i-- > 0;) {
    ASSERT_EQ(NO_ERROR, DetachInTransaction(&hooks[i]->real, hooks[i]->Entry()));
    CountingDetour::Destroy(hooks[i]);
  }
}

// A context read that does not come back while the gate is shut, for one
// thread (as a hooked read would that blocks).
typedef LONG(NTAPI* NtGetContextThreadFn)(HANDLE, CONTEXT*);
HANDLE g_readGate;
volatile DWORD g_blockedThread;
LONG NTAPI BlockingRead(HANDLE thread, CONTEXT* context) {
  if (GetThreadId(thread) == g_blockedThread) WaitForSingleObject(g_readGate, INFINITE);
  static const auto real = reinterpret_cast<NtGetContextThreadFn>(Export(L"ntdll.dll", "NtGetContextThread"));
  return real(thread, context);
}

// One read that does not return fails the commits that meet its thread, at
// once after the first, holding up one reader in all; once it returns, the
// next commit succeeds.
TEST(DetourThreads, AStuckReadHoldsOneReaderAndLaterCommitsSucceedOnceItReturns) {
  CodePage page;
  uint8_t* target = page.Put(0x100, kReturns1234, sizeof(kReturns1234));
  CountingDetour* d = CountingDetour::Create(target);
  ASSERT_EQ(NO_ERROR, AttachInTransaction(&d->real, d->Entry()));  // a reader runs
  ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD waitingId = 0;
  HANDLE waiting = CreateThread(
      nullptr, 0, [](void* e) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE); }, idle, 0,
      &waitingId);
  ASSERT_NE(nullptr, waiting);
  g_readGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_blockedThread = waitingId;
  SetContextReadForTest(BlockingRead);
  const LONG readers = ContextReadersStarted();
  EXPECT_EQ(ERROR_TIMEOUT, AttachInTransaction(&d->real, d->Entry()));
  EXPECT_EQ(ERROR_TIMEOUT, AttachInTransaction(&d->real, d->Entry()));
  EXPECT_EQ(target, d->real);
  EXPECT_EQ(0, memcmp(target, kReturns1234, sizeof(kReturns1234)));
  SetEvent(g_readGate);
  LONG e = ERROR_TIMEOUT;
  for (int tries = 0; tries < 250 && e == ERROR_TIMEOUT; ++tries) {
    e = AttachInTransaction(&d->real, d->Entry());
    if (e == ERROR_TIMEOUT) Sleep(20);  // the stuck reader is still on its way back
  }
  EXPECT_EQ(NO_ERROR, e);
  EXPECT_LE(ContextReadersStarted() - readers, 1);
  SetContextReadForTest(nullptr);
  if (e == NO_ERROR) {
    EXPECT_EQ(0x1234, CallInt(target));
    EXPECT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  }
  SetEvent(idle);
  WaitForSingleObject(waiting, INFINITE);
  CloseHandle(waiting);
  CloseHandle(idle);
  CloseHandle(g_readGate);
  CountingDetour::Destroy(d);
}

}  // namespace
