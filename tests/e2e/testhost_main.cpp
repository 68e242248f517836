// A host program for end-to-end tests. Copied under a host's file name
// (chrome.exe, QQ.exe, WeChat.exe ...) and started through the injector, it
// performs file operations with the real system functions, so the module's
// hooks see them as they would in the real application:
//
//   testhost.exe OP ARGS... [, OP ARGS...]
//
//   write PATH TEXT         CreateFileW + WriteFile + CloseHandle
//   movex OLD NEW FLAGS     MoveFileExW (FLAGS decimal)
//   move OLD NEW            MoveFileW
//   delete PATH             DeleteFileW
//   copy SRC DST            CopyFileW (fail if exists: 0)
//   copy2 SRC DST           CopyFile2
//   ntwrite PATH TEXT       NtCreateFile + NtWriteFile + NtClose
//   ini FILE SECTION KEY    GetPrivateProfileStringW
//   cd PATH                 SetCurrentDirectoryW (relative names then mean PATH)
//   load DLL                LoadLibraryW
//   start DLL               LoadLibraryW + its InitMonitor, as the suite
//                           starts the module in a client that already runs
//   sleep MS                Sleep
//   tick                    prints "tick" and GetTickCount()
//   call DLL FUNC A B       FUNC(A, B) of a loaded DLL, a BOOL (LPCWSTR, LPCWSTR)
//   shell FILE              ShellExecuteExW "open" (no window shown); a second
//                           line tells whether hInstApp reports success and
//                           whether hProcess was set
//   spawn COMMANDLINE       CreateProcessW, waits for the process; a second
//                           line tells whether the handles were set
//   window CLASS            RegisterClassW, CreateWindowExW, SendMessageW
//   lasterror N             the last-error value that shell and spawn set
//                           just before their call (default 0)
//   wait PATH MS            waits up to MS for PATH to exist
//   setdword KEY VALUE N    writes the DWORD N to HKLM\KEY VALUE
//   hooks                   prints "hook MODULE!FUNCTION=1" for each watched
//                           export whose entry now jumps elsewhere
//   ntcreate PATH DISP TEXT NtCreateFile (GENERIC_WRITE, disposition DISP) +
//                           NtWriteFile + NtClose
//   waitfile PATH           waits until PATH exists (another process makes it)
//   touch PATH              creates PATH
//   fileop MODE DEST SRCS   explorer's copy engine: CoCreateInstance of the
//                           FileOperation class, Advise (a sink of this
//                           program that prints each PostCopyItem and
//                           PostMoveItem), CopyItems or MoveItems (MODE copy,
//                           move; copyitem: the first source as a single
//                           shell item), PerformOperations, Unadvise. SRCS:
//                           paths separated by "|"; a UNC path becomes an
//                           item of this program's own
//   fileop-hooks            prints "hook fileop!METHOD=1" for each of Advise,
//                           Unadvise, MoveItems and CopyItems whose code now
//                           jumps elsewhere
//   publish HOW FORM NAMES  Outlook's drag (HOW drag: DoDragDrop, cancelled
//                           by the drop source) or copy (clip: OleSetClipboard)
//                           of a data object whose file-group descriptor
//                           (FORM wide at format position 0, narrow at 8)
//                           holds NAMES ("|" between them)
//   drive LETTER TYPE       from now on GetDriveTypeW answers TYPE for the
//                           drive LETTER in this process (the machine has no
//                           removable drive and no share)
//   shell-bg URL            ShellExecuteExW "open" of URL on a thread of its
//                           own; that thread prints "shell-bg result=R" and
//                           the program waits for it before it exits
//   clicks N MS URL         N ShellExecuteExW "open" calls of URL + "?c=I" (I
//                           from 1), MS apart; prints "clicks n=N ok=K"
//   post CLASS MSG WPARAM   PostMessageW to the first window of CLASS
//   threads                 counts this process's threads (Toolhelp) and
//                           keeps the count; prints "threads n=K"
//   threads-back MS         waits up to MS until the count is back to the
//                           kept one; prints "threads back=0|1 n=K"
//   monitor                 registers a started file monitor through the
//                           loaded Tolmar64.dll; each record prints
//                           "event code=C source=S file=F thread=main|worker"
//
// An argument "<null>" stands for a null pointer; arguments that begin with
// "--" are skipped (they stand for a browser's child-process switches).
//
// Every operation prints one line: "OP result=R error=E", with the result and
// the thread's last-error value exactly as the call left them.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER,
                                      PULONG);

#include "common/operations.h"
#include "common/watched_exports.h"
#include "testhost.h"

void Report(const wchar_t* op, unsigned long long result, DWORD error) {
  printf("%ls result=%llu error=%lu\n", op, result, error);
  fflush(stdout);
}

namespace {

std::string Utf8(const wchar_t* s) {
  if (!s) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
  return out;
}

int OpWrite(wchar_t** a) {
  SetLastError(0);
  HANDLE h = CreateFileW(a[0], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD err = GetLastError();
  Report(L"create", h == INVALID_HANDLE_VALUE ? 0 : 1, err);
  if (h == INVALID_HANDLE_VALUE) return 2;
  std::string text = Utf8(a[1]);
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  SetLastError(0);
  BOOL ok = CloseHandle(h);
  Report(L"close", ok, GetLastError());
  return 2;
}

int OpMoveEx(wchar_t** a) {
  SetLastError(0);
  BOOL ok = MoveFileExW(a[0], a[1], static_cast<DWORD>(_wtoi(a[2])));
  Report(L"movex", ok, GetLastError());
  return 3;
}

int OpMove(wchar_t** a) {
  SetLastError(0);
  BOOL ok = MoveFileW(a[0], a[1]);
  Report(L"move", ok, GetLastError());
  return 2;
}

int OpDelete(wchar_t** a) {
  SetLastError(0);
  BOOL ok = DeleteFileW(a[0]);
  Report(L"delete", ok, GetLastError());
  return 1;
}

int OpCopy(wchar_t** a) {
  SetLastError(0);
  BOOL ok = CopyFileW(a[0], a[1], FALSE);
  Report(L"copy", ok, GetLastError());
  return 2;
}

int OpCopy2(wchar_t** a) {
  // Not every system has CopyFile2 (Wine 8 does not): look it up.
  auto copy2 = reinterpret_cast<decltype(&CopyFile2)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CopyFile2")));
  if (!copy2) {
    printf("copy2 unavailable\n");
    fflush(stdout);
    return 2;
  }
  SetLastError(0);
  HRESULT hr = copy2(a[0], a[1], nullptr);
  Report(L"copy2", static_cast<unsigned long>(hr), GetLastError());
  return 2;
}

// Creates a file through NtCreateFile with the given disposition, writes the
// text and closes it, reporting both calls.
void NtCreateWriteClose(const wchar_t* path, ULONG disposition, const wchar_t* textArg) {
  std::wstring nt = std::wstring(L"\\??\\") + path;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, nt.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE h = nullptr;
  SetLastError(0);
  NTSTATUS st = NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                             FILE_SHARE_READ, disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                             nullptr, 0);
  Report(L"ntcreate", static_cast<unsigned long>(st), GetLastError());
  if (st != 0) return;
  std::string text = Utf8(textArg);
  NtWriteFile(h, nullptr, nullptr, nullptr, &io, &text[0], static_cast<ULONG>(text.size()), nullptr, nullptr);
  SetLastError(0);
  st = NtClose(h);
  Report(L"ntclose", static_cast<unsigned long>(st), GetLastError());
}

int OpNtWrite(wchar_t** a) {
  NtCreateWriteClose(a[0], FILE_OVERWRITE_IF, a[1]);
  return 2;
}

int OpNtCreate(wchar_t** a) {
  NtCreateWriteClose(a[0], static_cast<ULONG>(_wtoi(a[1])), a[2]);
  return 3;
}

// Waits (at most 60 s) until another process made the file.
int OpWaitFile(wchar_t** a) {
  for (int i = 0; i < 6000 && GetFileAttributesW(a[0]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  printf("waitfile found=%d\n", GetFileAttributesW(a[0]) != INVALID_FILE_ATTRIBUTES);
  fflush(stdout);
  return 1;
}

int OpTouch(wchar_t** a) {
  HANDLE h = CreateFileW(a[0], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 1;
}

int OpIni(wchar_t** a) {
  wchar_t value[256];
  SetLastError(0);
  DWORD n = GetPrivateProfileStringW(a[1], a[2], L"", value, 256, a[0]);
  Report(L"ini", n, GetLastError());
  return 3;
}

int OpCd(wchar_t** a) {
  Report(L"cd", SetCurrentDirectoryW(a[0]), GetLastError());
  return 1;
}

int OpLoad(wchar_t** a) {
  SetLastError(0);
  HMODULE m = LoadLibraryW(a[0]);
  Report(L"load", m ? 1 : 0, GetLastError());
  return 1;
}

int OpStart(wchar_t** a) {
  typedef uint32_t (*InitMonitor_t)();
  HMODULE m = LoadLibraryW(a[0]);
  auto init = m ? reinterpret_cast<InitMonitor_t>(GetProcAddress(m, "InitMonitor")) : nullptr;
  Report(L"start", init ? init() : 0, 0);
  return 1;
}

// The clock, for tests that measure how long the operations between two
// ticks held the thread.
int OpTick(wchar_t**) {
  printf("tick %lu\n", GetTickCount());
  fflush(stdout);
  return 0;
}

int OpSleep(wchar_t** a) {
  Sleep(static_cast<DWORD>(_wtoi(a[0])));
  return 1;
}

int OpCall(wchar_t** a) {
  typedef BOOL (*Pair_t)(LPCWSTR, LPCWSTR);
  HMODULE m = GetModuleHandleW(a[0]);
  char name[128];
  WideCharToMultiByte(CP_ACP, 0, a[1], -1, name, sizeof name, nullptr, nullptr);
  Pair_t fn = m ? reinterpret_cast<Pair_t>(GetProcAddress(m, name)) : nullptr;
  SetLastError(0);
  BOOL ok = fn ? fn(a[2], a[3]) : FALSE;
  Report(L"call", ok, GetLastError());
  return 4;
}

DWORD g_EntryError = 0;

int OpLastError(wchar_t** a) {
  g_EntryError = wcstoul(a[0], nullptr, 10);
  return 1;
}

int OpWait(wchar_t** a) {
  DWORD limit = wcstoul(a[1], nullptr, 10);
  DWORD start = GetTickCount();
  while (GetFileAttributesW(a[0]) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < limit) Sleep(20);
  printf("wait found=%d\n", GetFileAttributesW(a[0]) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
  fflush(stdout);
  return 2;
}

int OpSetDword(wchar_t** a) {
  DWORD data = wcstoul(a[2], nullptr, 10);
  LONG rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, a[0], a[1], REG_DWORD, &data, sizeof(data));
  Report(L"setdword", rc == ERROR_SUCCESS ? 1 : 0, static_cast<DWORD>(rc));
  return 3;
}

// Output handles start as this marker, so the line after a call shows
// whether the call set them.
HANDLE const kUnsetHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x5A5A5A5A5A5A5A5AULL));

const char* Describe(HANDLE h) { return !h ? "none" : h == kUnsetHandle ? "untouched" : "handle"; }

void CloseIfSet(HANDLE h) {
  if (h && h != kUnsetHandle) CloseHandle(h);
}

int OpShell(wchar_t** a) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = a[0];
  info.nShow = SW_HIDE;
  info.hProcess = kUnsetHandle;
  SetLastError(g_EntryError);
  BOOL ok = ShellExecuteExW(&info);
  DWORD err = GetLastError();
  Report(L"shell", ok, err);
  printf("shell outputs inst=%s process=%s\n", reinterpret_cast<ULONG_PTR>(info.hInstApp) > 32 ? "ok" : "error",
         Describe(info.hProcess));
  fflush(stdout);
  CloseIfSet(info.hProcess);
  return 1;
}

int OpClicks(wchar_t** a) {
  const int n = _wtoi(a[0]);
  const DWORD pause = wcstoul(a[1], nullptr, 10);
  int ok = 0;
  for (int i = 1; i <= n; ++i) {
    std::wstring url = std::wstring(a[2]) + L"?c=" + std::to_wstring(i);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = url.c_str();
    info.nShow = SW_HIDE;
    if (ShellExecuteExW(&info)) ++ok;
    if (i < n) Sleep(pause);
  }
  printf("clicks n=%d ok=%d\n", n, ok);
  fflush(stdout);
  return 3;
}

HANDLE g_Background = nullptr;

DWORD WINAPI BackgroundShell(LPVOID url) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = static_cast<const wchar_t*>(url);
  info.nShow = SW_HIDE;
  BOOL ok = ShellExecuteExW(&info);
  printf("shell-bg result=%d\n", ok);
  fflush(stdout);
  return 0;
}

int OpShellBackground(wchar_t** a) {
  if (!g_Background) g_Background = CreateThread(nullptr, 0, BackgroundShell, a[0], 0, nullptr);
  return 1;
}

int OpPost(wchar_t** a) {
  HWND window = FindWindowW(a[0], nullptr);
  BOOL ok = window && PostMessageW(window, wcstoul(a[1], nullptr, 0), wcstoul(a[2], nullptr, 0), 0);
  Report(L"post", ok, GetLastError());
  return 3;
}

int CountOwnThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

int g_KeptThreads = -1;

int OpThreads(wchar_t**) {
  g_KeptThreads = CountOwnThreads();
  printf("threads n=%d\n", g_KeptThreads);
  fflush(stdout);
  return 0;
}

int OpThreadsBack(wchar_t** a) {
  const DWORD limit = wcstoul(a[0], nullptr, 10), start = GetTickCount();
  int now = CountOwnThreads();
  while (now > g_KeptThreads && GetTickCount() - start < limit) {
    Sleep(100);
    now = CountOwnThreads();
  }
  printf("threads back=%d n=%d\n", now >= 0 && now <= g_KeptThreads ? 1 : 0, now);
  fflush(stdout);
  return 1;
}

int OpSpawn(wchar_t** a) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {kUnsetHandle, kUnsetHandle, 0, 0};
  std::wstring cmd = a[0] ? a[0] : L"";
  SetLastError(g_EntryError);
  BOOL ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  if (ok && pi.hProcess && pi.hProcess != kUnsetHandle) WaitForSingleObject(pi.hProcess, 30000);
  Report(L"spawn", ok, err);
  printf("spawn outputs process=%s thread=%s\n", Describe(pi.hProcess), Describe(pi.hThread));
  fflush(stdout);
  CloseIfSet(pi.hProcess);
  CloseIfSet(pi.hThread);
  return 1;
}

LRESULT CALLBACK AnswerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 7) return static_cast<LRESULT>(wp * 3 + lp);
  return DefWindowProcW(w, m, wp, lp);
}

int OpWindow(wchar_t** a) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = AnswerProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = a[0];
  SetLastError(0);
  ATOM atom = RegisterClassW(&wc);
  Report(L"register", atom ? 1 : 0, GetLastError());
  HWND w = CreateWindowExW(0, a[0], L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  Report(L"message", w ? static_cast<unsigned long long>(SendMessageW(w, WM_USER + 7, 5, 2)) : 0, 0);
  if (w) DestroyWindow(w);
  return 1;
}

int OpHooks(wchar_t**) {
  for (const testsupport::WatchedExport& w : testsupport::kWatchedExports) {
    printf("hook %ls!%s=%d\n", w.module, w.function, testsupport::IsExportPatched(w) ? 1 : 0);
  }
  fflush(stdout);
  return 0;
}

using testsupport::Operation;

const Operation kOperations[] = {
    {L"write", 2, OpWrite},   {L"movex", 3, OpMoveEx},    {L"move", 2, OpMove}, {L"delete", 1, OpDelete},
    {L"copy", 2, OpCopy},     {L"copy2", 2, OpCopy2},     {L"ntwrite", 2, OpNtWrite},
    {L"ini", 3, OpIni},       {L"load", 1, OpLoad},       {L"sleep", 1, OpSleep}, {L"tick", 0, OpTick},
    {L"hooks", 0, OpHooks},   {L"call", 4, OpCall},       {L"shell", 1, OpShell},
    {L"spawn", 1, OpSpawn},   {L"window", 1, OpWindow},
    {L"lasterror", 1, OpLastError}, {L"wait", 2, OpWait}, {L"setdword", 3, OpSetDword},
    {L"start", 1, OpStart},
    {L"ntcreate", 3, OpNtCreate}, {L"waitfile", 1, OpWaitFile}, {L"touch", 1, OpTouch},
    {L"fileop", 3, OpFileOp}, {L"fileop-hooks", 0, OpFileOpHooks}, {L"publish", 3, OpPublish},
    {L"drive", 2, OpDrive},   {L"monitor", 0, OpMonitor}, {L"cd", 1, OpCd},
    {L"clicks", 3, OpClicks}, {L"post", 3, OpPost},       {L"threads", 0, OpThreads},
    {L"threads-back", 1, OpThreadsBack}, {L"shell-bg", 1, OpShellBackground},
};

}  // namespace

// Real hosts have the shell and the window system loaded from the start.
void* volatile g_KeepImports[] = {reinterpret_cast<void*>(&ShellExecuteExW), reinterpret_cast<void*>(&RegisterClassW)};

int wmain(int argc, wchar_t** argv) {
  for (int a = 1; a < argc; ++a)
    if (wcscmp(argv[a], L"<null>") == 0) argv[a] = nullptr;
  int status = testsupport::RunOperations(kOperations, argc, argv, "testhost");
  if (g_Background) WaitForSingleObject(g_Background, 60000);
  return status;
}
