// The transaction API on crafted code and on the real system functions that
// the module patches.
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winternl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "hook/engine/detour.h"
#include "counting_detour.h"

namespace {

// Executable scratch memory for crafted functions.
class CodePage {
 public:
  CodePage() {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    memset(base_, 0xCC, 4096);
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

// An enlisted thread that stopped between two of the copied instructions
// goes on at the same instruction inside the trampoline.
TEST(DetourTransaction, EnlistedThreadInsideThePatchedBytesIsMoved) {
  CodePage page;
  uint8_t code[] = {
      0x31, 0xC0,              // +0  xor eax,eax
      0xFF, 0xC0,              // +2  inc eax      <- the thread stops here
      0xFF, 0xC0,              // +4  inc eax
      0xFF, 0xC0,              // +6  inc eax
      0x48, 0x83, 0xE4, 0xF0,  // +8  and rsp,-16
      0x48, 0x83, 0xEC, 0x20,  // +12 sub rsp,32
      0x89, 0xC1,              // +16 mov ecx,eax
      0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // +18 mov rax, ExitThread
      0xFF, 0xD0,              // +28 call rax
  };
  void* exitThread = Export(L"kernel32.dll", "ExitThread");
  memcpy(code + 20, &exitThread, 8);
  uint8_t* target = page.Put(0x100, code, sizeof(code));
  const uint8_t spin[] = {0xEB, 0xFE};  // jmp $
  uint8_t* spinAt = page.Put(0x200, spin, sizeof(spin));
  HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(spinAt), nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  Sleep(50);
  ASSERT_NE(static_cast<DWORD>(-1), SuspendThread(thread));
  alignas(16) CONTEXT ctx = {};
  ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  ASSERT_TRUE(GetThreadContext(thread, &ctx));
  ctx.Rip = reinterpret_cast<DWORD64>(target + 2);
  ctx.Rax = 0;
  ASSERT_TRUE(SetThreadContext(thread, &ctx));

  CountingDetour* d = CountingDetour::Create(target);
  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  ASSERT_EQ(NO_ERROR, DetourUpdateThread(thread));
  ASSERT_EQ(NO_ERROR, DetourAttach(&d->real, d->Entry()));
  ASSERT_EQ(NO_ERROR, DetourTransactionCommit());
  ctx.ContextFlags = CONTEXT_CONTROL;
  ASSERT_TRUE(GetThreadContext(thread, &ctx));
  const uintptr_t trampoline = reinterpret_cast<uintptr_t>(d->real);
  EXPECT_GT(ctx.Rip, trampoline);
  EXPECT_LT(ctx.Rip, trampoline + 64);
  ResumeThread(thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  DWORD exitCode = 0;
  GetExitCodeThread(thread, &exitCode);
  EXPECT_EQ(3u, exitCode);
  EXPECT_EQ(0, d->calls);
  CloseHandle(thread);
  ASSERT_EQ(NO_ERROR, DetachInTransaction(&d->real, d->Entry()));
  EXPECT_EQ(0, memcmp(target, code, sizeof(code)));
  CountingDetour::Destroy(d);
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

}  // namespace
